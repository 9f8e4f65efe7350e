// Plain HTTP/1 on loopback for stand-ins written with raw sockets: reading one
// request, and a listening socket on 127.0.0.1.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/fd.hpp"

namespace test_support {

struct PlainRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request: its head (at most 64 KiB) and the body its content-length
// names; none when the peer ends or fails first.
std::optional<PlainRequest> read_plain_request(int fd);

// A listening TCP socket on 127.0.0.1 (port 0: one the system chooses).
struct LoopbackListener {
  support::UniqueFd fd;
  std::uint16_t port = 0;
  static std::optional<LoopbackListener> open(std::uint16_t port = 0, bool nonblocking = false);
};

}  // namespace test_support
