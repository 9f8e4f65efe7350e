// The gateway's shared state: its settings, the upstream client, and the
// student's live session (gateway key, account bearer, epoch and ends) behind
// one plain mutex. Every part of the gateway reaches it through `Shared`;
// only this part changes the live session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "edu-gateway/src/proxy/events.hpp"
#include "edu-gateway/src/proxy/settings.hpp"
#include "support/net/http_client.hpp"
#include "support/net/https_upstream.hpp"
#include "support/runtime.hpp"

namespace edu_gateway::proxy {

using Key = std::shared_ptr<const support::Secret>;

struct Live {
  Key gateway_key;
  Key archive_bearer;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  credential::Instant expires_at;
  credential::Instant session_expires_at;
  bool closed = false;
};

// The last renewal attempt: none before `not_before`.
struct Attempt {
  std::optional<support::Clock::Monotonic> not_before;
  bool last_ok = true;
};

struct SessionKey {
  Key key;
  std::uint64_t generation;
  std::uint64_t epoch;
};

struct SessionBearer {
  Key bearer;
  std::uint64_t epoch;
};

enum class Installed { installed, closed, moved };

struct Shared {
  explicit Shared(boost::asio::any_io_executor executor);

  // The runtime's executor; each connection and each task runs on a strand of it.
  boost::asio::any_io_executor executor;
  // Where accepted connections run, in turn (see ProxyConfig); empty: `executor`.
  std::vector<boost::asio::any_io_executor> connection_executors;
  std::atomic<std::size_t> next_connection_executor{0};
  const boost::asio::any_io_executor& connection_executor();
  std::string gateway;
  std::string user_agent;
  std::string host;
  support::Secret local_key;
  support::Secret local_bearer;
  std::optional<std::string> archive_origin, image_origin, latex_origin, citation_origin;
  std::chrono::milliseconds upstream_limit{};
  std::chrono::milliseconds body_time_limit{};
  std::uint64_t body_limit = 0, archive_body_limit = 0, latex_body_limit = 0, citation_body_limit = 0;
  std::shared_ptr<system_proxy::Resolver> resolver;
  std::shared_ptr<Refresh> refresh;
  EventSender events;
  std::shared_ptr<support::http::Client> client;
  std::shared_ptr<const support::http::Authorities> authorities;  // trusted for every upstream, when given
  std::shared_ptr<support::http::Upstream> pooled;  // set when model requests may go over the pool
  std::shared_ptr<support::Clock> clock;
  Limits limits;
  std::atomic<int> resolutions{4};

  mutable std::mutex live_mutex;
  Live live;
  runtime::Mutex attempt_lock;
  Attempt attempt;  // guarded by attempt_lock
  // Moves on whenever the live session changes; the renewal task waits on it.
  runtime::WatchSender<bool> changed_sender;
  runtime::WatchReceiver<bool> changed;

  void signal_changed() { changed_sender.send(true); }

  bool over(const Live& l) const { return clock->wall_now() >= l.session_expires_at; }

  // The end of the student's session: keys dropped, the gateway closed.
  void end_session_locked(Live& l, bool& was_open, std::uint64_t& epoch);
  void announce_end(bool was_open, std::uint64_t epoch);

  // What `pick` takes from the live session while it lasts. A session found past
  // its end is ended here (announced once) and gives nothing.
  template <class Pick>
  auto from_live_session(std::optional<std::uint64_t> expected, Pick pick) -> decltype(pick(live)) {
    bool was_open = false;
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(live_mutex);
      if (live.closed || (expected && *expected != live.epoch)) return std::nullopt;
      if (!over(live)) return pick(live);
      end_session_locked(live, was_open, epoch);
    }
    announce_end(was_open, epoch);
    return std::nullopt;
  }

  std::optional<SessionKey> session_key(std::optional<std::uint64_t> expected);
  std::optional<SessionBearer> session_bearer(std::optional<std::uint64_t> expected);
  bool session_over();
  std::optional<SessionKey> current();
  std::pair<Installed, Key> install_refreshed(credential::Credential& c, std::uint64_t generation);
  void expire(std::uint64_t epoch);
};

}  // namespace edu_gateway::proxy
