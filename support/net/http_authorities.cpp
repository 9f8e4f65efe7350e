/*
 * Reads a PEM file into owned OpenSSL certificates and wraps them in a shared, read-only record.
 * The reading goes through detail::read_authorities, which the HTTP client also calls directly for
 * its own extra file. The Held it fills keeps the certificates with the file's bytes and frees
 * them when it goes, also when reading stops early with an error.
 */
#include "support/net/http_authorities.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/files.hpp"

namespace support::http {

Authorities::Held::~Held() {
  for (auto* cert : certs) X509_free(cert);
}

namespace {

// The largest authorities file read.
constexpr std::size_t max_authorities_file = 1 << 20;

}  // namespace

namespace detail {

Result<std::unique_ptr<Authorities::Held>> read_authorities(const std::filesystem::path& file) {
  auto held = std::make_unique<Authorities::Held>();
  // Read once through the small-file opener: a pipe or a device named as the file is refused, never waited for.
  auto read = files::read_small(file, max_authorities_file, files::Links::follow);
  if (!read) return fail("the certificate authority file could not be read");
  held->pem = std::move(read->bytes);
  BIO* bio = BIO_new_mem_buf(held->pem.data(), static_cast<int>(held->pem.size()));
  if (!bio) return fail("the certificate authority file could not be read");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) held->certs.push_back(cert);
  BIO_free(bio);
  // Running out of certificates is itself an OpenSSL error; left in this thread's queue, it could
  // be mistaken for the failure of a later call.
  ERR_clear_error();
  if (held->certs.empty()) return fail("the certificate authority file holds no certificate");
  return held;
}

}  // namespace detail

Result<std::shared_ptr<const Authorities>> Authorities::read(const std::filesystem::path& file) {
  auto held = TRY(detail::read_authorities(file));
  return std::shared_ptr<const Authorities>(new Authorities(std::move(held)));
}

Result<std::shared_ptr<const Authorities>> Authorities::read(const std::optional<std::filesystem::path>& file) {
  // No file is a success that carries a null pointer, so callers have to test the pointer as well
  // as the result.
  if (!file) return std::shared_ptr<const Authorities>();
  return read(*file);
}

Authorities::Authorities(std::unique_ptr<Held> held) : held_(std::move(held)) {}

Authorities::~Authorities() = default;

}  // namespace support::http
