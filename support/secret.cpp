/*
 * Keeps the bytes in a vector that is overwritten with OPENSSL_cleanse before its storage is
 * released or refilled. Assignment and destruction both go through wipe(), while moves hand over
 * the buffer itself and leave the source empty. equals() compares against a padded copy, which it
 * cleanses too.
 */
#include "support/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace support {

Secret::Secret(std::string_view value) : bytes_(value.begin(), value.end()) {}

Secret Secret::joined(std::string_view head, std::string_view tail) {
  Secret s;
  // Growing midway would free a buffer still holding `head`, which wipe() could no longer reach.
  s.bytes_.reserve(head.size() + tail.size());
  s.bytes_.insert(s.bytes_.end(), head.begin(), head.end());
  s.bytes_.insert(s.bytes_.end(), tail.begin(), tail.end());
  return s;
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    bytes_.assign(other.bytes_.begin(), other.bytes_.end());
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool Secret::equals(std::string_view other) const {
  // Compare over the secret's own length so timing does not reveal a prefix.
  const std::size_t n = bytes_.size();
  if (n == 0) return other.empty();
  std::vector<char> padded(n, 0);
  std::copy_n(other.data(), std::min(n, other.size()), padded.begin());
  const bool same = CRYPTO_memcmp(bytes_.data(), padded.data(), n) == 0;
  OPENSSL_cleanse(padded.data(), n);
  // "abc" against "abcd" matches over three bytes; the length check rejects it.
  return same && other.size() == n;
}

}  // namespace support
