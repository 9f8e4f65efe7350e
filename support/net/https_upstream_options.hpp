// The HTTPS upstream's settings and its counts (support/net/https_upstream):
// records of their own, below the upstream and its pool, which both read them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "support/net/http_authorities.hpp"

namespace support::http {

struct UpstreamOptions {
  // TCP connection and TLS handshake of a new connection.
  std::chrono::milliseconds connect_limit{std::chrono::seconds{10}};
  // Idle connections kept per origin (per io_context); more are closed.
  std::size_t idle_per_origin = 64;
  // A pooled connection unused for this long is closed instead of taken.
  std::chrono::milliseconds keep_idle{std::chrono::seconds{30}};
  // New connections being set up at once (per io_context); more wait their turn.
  std::size_t handshake_limit = 8;
  // Further authorities trusted besides the client's, as its requests that
  // carry them trust them.
  std::shared_ptr<const Authorities> authorities = nullptr;
};

struct UpstreamCounts {
  std::size_t connections = 0;   // new connections set up (TCP and TLS)
  std::size_t reused = 0;        // exchanges on a pooled connection
  std::size_t stirred_idle = 0;  // pooled connections their peer closed or wrote to while they sat idle
};

}  // namespace support::http
