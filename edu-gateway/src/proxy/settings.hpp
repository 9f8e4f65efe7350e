// What the gateway is started with: its fixed limits and its settings (the
// upstream origins, the body limits, the client and executors it uses).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "edu-gateway/src/origin.hpp"
#include "edu-gateway/src/proxy/system_proxy.hpp"
#include "support/clock.hpp"

namespace support::http {
class Client;
}

namespace edu_gateway::proxy {

using namespace std::chrono_literals;

// Fixed limits of the gateway; tests shorten them.
struct Limits {
  std::chrono::milliseconds head_limit = 10s;   // a request head, and the wait for one on a kept-alive connection
  std::chrono::milliseconds write_limit = 30s;  // each write to the caller: one that does not read loses its connection
  std::chrono::milliseconds accept_pause = 50ms;        // after a failed accept
  std::chrono::milliseconds renewal_wake = 30s;         // the longest sleep of the renewal task
  std::chrono::milliseconds service_body_floor = 120s;  // least time for a service or archive body
  std::chrono::milliseconds resolve_limit = 8s;         // one system-proxy resolution
  std::chrono::milliseconds system_proxy_body_time = 2s;
  std::uint64_t archive_answer_limit = 512ull << 20;  // archive answers are held whole
  // A model request body up to this size is read whole before it goes
  // upstream; a larger one streams upstream as it arrives.
  std::uint64_t held_body = 1ull << 20;
  std::size_t connections = 64;
};

struct ProxyConfig {
  Url gateway;  // origin of the remote model gateway
  std::string user_agent;
  std::optional<Url> archive_origin;
  std::optional<Url> image_origin;
  std::optional<Url> latex_origin;
  std::optional<Url> citation_origin;
  std::chrono::milliseconds upstream_limit = 600s;
  std::chrono::milliseconds body_time_limit = 120s;
  std::uint64_t body_limit = 64ull << 20;
  std::shared_ptr<system_proxy::Resolver> resolver;  // none: no system-proxy route
  std::uint64_t archive_body_limit = 512ull << 20;
  std::uint64_t latex_body_limit = 48ull << 20;
  std::uint64_t citation_body_limit = 256ull << 10;

  // The client every upstream exchange goes through: the application's (a
  // program of its own, such as gateway-serve, makes one). Required.
  std::shared_ptr<support::http::Client> client;
  // A further certificate authority trusted for the upstream services.
  std::optional<std::filesystem::path> extra_ca_file;
  // Model requests go over kept-alive connections on the gateway's own
  // threads (support/net/https_upstream) whenever no proxy applies and the body is
  // held; otherwise, and for the services, through the curl client. Off: every
  // upstream exchange goes through the curl client.
  bool pooled_upstream = true;
  // Where connections run, taken in turn; empty: a strand of the executor the
  // proxy starts on. Each must be run by one thread only (a single-threaded
  // io_context): connections use it as it is, with no strand, and keep their
  // work on that thread, with no hand-off between threads.
  std::vector<boost::asio::any_io_executor> connection_executors;
  std::shared_ptr<support::Clock> clock = support::Clock::system();
  Limits limits;
};

}  // namespace edu_gateway::proxy
