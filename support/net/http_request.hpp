// The records of one exchange of the HTTP client (support/net/http_client.hpp):
// the request with its headers, the answer's head and body, the errors, and
// the client's options and trust counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/secret.hpp"

namespace support::http {

class Authorities;
class BodyPipe;

// A request header. Its value is held as a Secret (wiped when dropped); a
// sensitive header is one whose value is a credential.
struct Header {
  Header(std::string name, std::string_view value, bool sensitive = false)
      : name(std::move(name)), value(value), sensitive(sensitive) {}
  Header(std::string name, Secret value, bool sensitive)
      : name(std::move(name)), value(std::move(value)), sensitive(sensitive) {}
  std::string name;
  Secret value;
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent for every method but GET and HEAD
  // When set, sent in place of `body` and never copied (a body that one
  // request sends twice, or that is too large to copy); not wiped after.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body streams from this pipe (POST only) in place of either.
  std::shared_ptr<BodyPipe> body_pipe;
  // A total limit for the whole exchange; none means no limit beyond the ones
  // the caller applies while streaming.
  std::optional<std::chrono::milliseconds> total_limit;
  bool follow_redirects = false;  // at most 5, https only
  bool allow_plain_http = false;  // for loopback endpoints a student configures
  bool no_proxy = false;          // never through a proxy (the local service on loopback)
  // The largest answer body `fetch` keeps; more is the error "the answer is too large".
  std::size_t max_body = 64 * 1024;
  // Further authorities this request trusts; none: the client's own trust.
  std::shared_ptr<const Authorities> authorities = nullptr;
  // The limit on setting up a connection for this request; none: the client's.
  std::optional<std::chrono::milliseconds> connect_limit = std::nullopt;
  // On a new connection, closed after this exchange (no kept-alive one).
  bool fresh_connection = false;
};

struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first value of a header (names compared without case).
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;
};

enum class ErrorKind { timed_out, too_large, connect_failed, failed };

struct Error {
  ErrorKind kind;
  std::string message;  // curl's description; never holds a header value
};

template <class T>
using Outcome = std::expected<T, Error>;

struct ClientOptions {
  // A PEM file of further certificate authorities, trusted besides the system's
  // by every request.
  std::optional<std::filesystem::path> extra_ca_file;
  // Unless a request gives its own.
  std::chrono::milliseconds connect_limit{std::chrono::seconds{10}};
  // Worker threads, each with its own connections.
  std::size_t workers = 1;
  // New connections being set up (TCP, proxy tunnel, TLS) at once on each
  // worker; further transfers that need one wait their turn.
  std::size_t connecting_limit = 8;
};

// How the client's certificate store has been used.
struct TrustCounts {
  std::size_t store_loads = 0;     // certificate stores built (one per client)
  std::size_t connections = 0;     // TLS connections set up with it
  std::size_t foreign_stores = 0;  // connections that ended up with another store (never expected)
};

}  // namespace support::http
