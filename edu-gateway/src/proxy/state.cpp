#include "edu-gateway/src/proxy/state.hpp"

namespace edu_gateway::proxy {

namespace {
std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> change_signal() { return runtime::watch(false); }
}  // namespace

Shared::Shared(boost::asio::any_io_executor executor)
    : executor(std::move(executor)), changed_sender(change_signal().first), changed(changed_sender.subscribe()) {}

void Shared::end_session_locked(Live& l, bool& was_open, std::uint64_t& epoch) {
  was_open = !l.closed;
  epoch = l.epoch;
  l.gateway_key.reset();
  l.archive_bearer.reset();
  l.closed = true;
  ++l.generation;
}

void Shared::announce_end(bool was_open, std::uint64_t epoch) {
  if (!was_open) return;
  signal_changed();
  events.send(Expired{epoch});
}

std::optional<SessionKey> Shared::session_key(std::optional<std::uint64_t> expected) {
  return from_live_session(expected, [](const Live& l) -> std::optional<SessionKey> {
    if (!l.gateway_key) return std::nullopt;
    return SessionKey{l.gateway_key, l.generation, l.epoch};
  });
}

std::optional<SessionBearer> Shared::session_bearer(std::optional<std::uint64_t> expected) {
  return from_live_session(expected, [](const Live& l) -> std::optional<SessionBearer> {
    if (!l.archive_bearer) return std::nullopt;
    return SessionBearer{l.archive_bearer, l.epoch};
  });
}

bool Shared::session_over() {
  std::lock_guard lock(live_mutex);
  return over(live);
}

std::optional<SessionKey> Shared::current() {
  std::lock_guard lock(live_mutex);
  if (!live.gateway_key || live.closed) return std::nullopt;
  return SessionKey{live.gateway_key, live.generation, live.epoch};
}

std::pair<Installed, Key> Shared::install_refreshed(credential::Credential& c, std::uint64_t generation) {
  std::lock_guard lock(live_mutex);
  if (live.closed) return {Installed::closed, nullptr};
  if (live.generation != generation) return {Installed::moved, nullptr};
  live.gateway_key = std::make_shared<const support::Secret>(std::move(c.key));
  ++live.generation;
  live.expires_at = c.expires_at;
  live.session_expires_at = c.session_expires_at;
  return {Installed::installed, live.gateway_key};
}

void Shared::expire(std::uint64_t epoch) {
  bool was_open = false;
  std::uint64_t at = 0;
  {
    std::lock_guard lock(live_mutex);
    if (epoch != live.epoch) return;
    end_session_locked(live, was_open, at);
  }
  announce_end(was_open, at);
}

const boost::asio::any_io_executor& Shared::connection_executor() {
  if (connection_executors.empty()) return executor;
  return connection_executors[next_connection_executor.fetch_add(1, std::memory_order_relaxed) %
                              connection_executors.size()];
}

}  // namespace edu_gateway::proxy
