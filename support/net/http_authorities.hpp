// Certificate authorities read from a PEM file: the public record requests
// carry, and what it holds (the certificates, owned, and the file's bytes).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

// OpenSSL's certificate (X509), kept out of this header.
struct x509_st;

namespace support::http {

// Certificate authorities that some requests trust besides the system's (and
// besides the client's own extra ones), read once from a PEM file: the account
// service a run is pointed at with an authority of its own, for instance, while
// the same client's other requests trust the system's alone. Requests with
// different authorities never share a connection or a TLS session.
class Authorities {
 public:
  // "the certificate authority file could not be read" or "... holds no certificate".
  static Result<std::shared_ptr<const Authorities>> read(const std::filesystem::path& file);
  // The same for a setting that may name no file: then none (the system's authorities alone).
  static Result<std::shared_ptr<const Authorities>> read(const std::optional<std::filesystem::path>& file);
  ~Authorities();
  Authorities(const Authorities&) = delete;
  Authorities& operator=(const Authorities&) = delete;

  struct Held;
  const Held& held() const { return *held_; }

 private:
  explicit Authorities(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// The certificates of an authorities file, owned, and the file's bytes.
struct Authorities::Held {
  std::vector<x509_st*> certs;
  std::string pem;

  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();
};

namespace detail {

// The certificates of a PEM file: "the certificate authority file could not be
// read" or "... holds no certificate".
Result<std::unique_ptr<Authorities::Held>> read_authorities(const std::filesystem::path& file);

}  // namespace detail

}  // namespace support::http
