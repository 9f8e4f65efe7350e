// The model gateway: an HTTP/1 server on 127.0.0.1 that the local service
// calls in place of the maker's model, image, LaTeX, citation and archive
// services. It admits only callers holding its local key, forwards the allowed
// routes with the student's gateway key or account bearer, streams answers
// back, renews the gateway key, and answers the system-proxy question.
//
//   auto [sender, receiver] = edu_gateway::proxy::event_channel();
//   auto proxy = Proxy::start(runtime::executor(), config, std::move(credential), refresher, sender);
//   ... proxy->base_url(), proxy->local_key() go to the local service ...
//
// The handle owns the listener and the renewal task; releasing it stops both
// (connections already accepted run to their end). Everything network-facing
// lives in the parts under proxy/ (see proxy.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "edu-gateway/src/account/credential.hpp"
#include "edu-gateway/src/error.hpp"
#include "edu-gateway/src/origin.hpp"
#include "edu-gateway/src/proxy/system_proxy.hpp"
#include <boost/asio/any_io_executor.hpp>

#include "support/clock.hpp"
#include "support/secret.hpp"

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

// Events for the education session.
struct Refreshed {
  std::vector<std::string> models;
  credential::Instant expires_at;
};
struct Expired {
  std::uint64_t epoch;
};
struct RefreshFailed {
  error::EduError error;
};
using ProxyEvent = std::variant<Refreshed, Expired, RefreshFailed>;

// The unbounded event channel. Events sent after the receiver is gone are dropped.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ProxyEvent> events;
  bool receiver_alive = true;
  std::function<void()> notify;
};

class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  void send(ProxyEvent event) const;

 private:
  std::shared_ptr<EventQueue> queue_;
};

class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  EventReceiver(EventReceiver&&) = default;
  EventReceiver& operator=(EventReceiver&&) = default;
  ~EventReceiver();
  std::optional<ProxyEvent> try_receive();
  std::optional<ProxyEvent> receive_for(std::chrono::milliseconds limit);
  // Called (on the sender's thread) after each event is queued.
  void on_event(std::function<void()> notify);

 private:
  std::shared_ptr<EventQueue> queue_;
};

std::pair<EventSender, EventReceiver> event_channel();

using RefreshResult = std::expected<credential::Credential, error::EduError>;

// Renews the student's credential. `done` is called once, on any thread.
class Refresh {
 public:
  virtual ~Refresh() = default;
  virtual void refresh(std::function<void(RefreshResult)> done) = 0;
};

struct StartError {
  enum class Kind { invalid_input, other, io } kind;
  std::string message;
};

class Proxy {
 public:
  // Runs on `executor`'s context (the application passes the runtime's,
  // `runtime::executor()`): the listener, each connection and the renewal task
  // get a strand of their own there.
  static std::expected<Proxy, StartError> start(boost::asio::any_io_executor executor, ProxyConfig config,
                                                credential::Credential credential, std::shared_ptr<Refresh> refresh,
                                                EventSender events);
  Proxy(Proxy&&) noexcept;
  Proxy& operator=(Proxy&&) noexcept;
  ~Proxy();

  std::string base_url() const;                         // "http://127.0.0.1:<port>/v1"
  std::optional<std::string> system_proxy_url() const;  // when a resolver is configured
  const support::Secret& local_key() const;
  std::uint16_t port() const;
  std::uint64_t epoch() const;
  bool is_closed() const;

  void close();
  void replace_credential(credential::Credential credential);
  void set_archive_bearer(std::optional<support::Secret> bearer);

  struct Shared;
  struct Tasks;

 private:
  Proxy(std::shared_ptr<Shared> shared, std::shared_ptr<Tasks> tasks, std::uint16_t port);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Tasks> tasks_;
  std::uint16_t port_ = 0;
};

// Header checks shared by the routes (names compared without case).
bool json(std::optional<std::string_view> content_type);

}  // namespace edu_gateway::proxy
