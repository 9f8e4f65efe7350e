// The HTTPS upstream's requests on the wire: the target a URL names (kept per
// thread for the few URLs a gateway sends to again and again) and the request
// head written as curl would write it. Private to support/net/https_upstream*.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/net/http_client.hpp"

namespace support::http::detail {

// A body up to this size goes out in the same write as the head.
constexpr std::size_t inline_body = 16 * 1024;

struct Target {
  std::string host;       // as connected to: a name or an address (IPv6 without brackets)
  std::string port;       // digits
  std::string authority;  // the Host header
  std::string path;       // origin-form request target
  bool address = false;   // an IP literal: no SNI
  std::string pool_key;
};

// The target of `url`, empty when it is not an https URL this client can
// reach (none with user information). Each thread keeps the few it read last.
using SharedTarget = std::shared_ptr<const std::optional<Target>>;
SharedTarget known_target(std::string_view url);

// A string wiped when it goes (a request head carries credentials).
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The request head (and a body up to `inline_body` with it), as curl would
// send it: Host, the caller's headers in order, and a length for every method
// but GET and HEAD. Refuses a method or header that is not valid, and a
// content-length that does not match the body.
Outcome<void> write_head(const Request& r, const Target& t, const std::string& body, std::string& out);

}  // namespace support::http::detail
