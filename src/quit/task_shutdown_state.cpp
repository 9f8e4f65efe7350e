#include "src/quit/task_shutdown_state.hpp"

#include "src/service/server.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace task_shutdown {

namespace {

using support::fail;

std::uint64_t wall_ms(const support::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// ---- attempts, permits, phases ----

Attempt::Attempt(std::string id, std::uint32_t generation)
    : id_(std::move(id)), generation_(generation), woken_(std::shared_ptr<runtime::detail::FutureState<bool>>()) {
  auto [wake, woken] = runtime::shared_future<bool>();
  wake_ = std::move(wake);
  woken_ = woken;
}

ShutdownNotice Attempt::notice(std::string_view phase) const { return {id_, generation_, std::string(phase)}; }

runtime::Task<void> Attempt::cancellation() const {
  const auto woken = woken_;
  if (cancelled_.load()) co_return;
  auto wait = woken.get();
  co_await std::move(wait);
}

void Attempt::cancel() {
  cancelled_.store(true);
  wake_.set(true);
}

void Attempt::set_connection(std::shared_ptr<const Connection> connection) {
  std::lock_guard lock(connection_mutex_);
  connection_ = std::move(connection);
}

std::shared_ptr<const Connection> Attempt::connection() const {
  std::lock_guard lock(connection_mutex_);
  return connection_;
}

bool Permit::valid(const std::optional<cli::CommandChild>& current, const support::Clock& clock) const {
  if (!current || current->has_exited()) return true;
  if (!child || !child->same_process(*current)) return false;
  if (!deadline) return false;
  const auto now = clock.now();
  if (*deadline <= now || *deadline - now <= kPermitMargin) return false;
  const auto now_ms = wall_ms(clock);
  const std::uint64_t left = expires_at > now_ms ? expires_at - now_ms : 0;
  return left > static_cast<std::uint64_t>(kPermitMargin.count());
}

std::shared_ptr<Attempt> attempt_of(const Phase& phase) {
  if (const auto* p = std::get_if<Preparing>(&phase)) return p->attempt;
  if (const auto* c = std::get_if<Cancelling>(&phase)) return c->attempt;
  if (const auto* r = std::get_if<Ready>(&phase)) return r->attempt;
  return nullptr;
}

support::Result<State::Started> State::prepare(const std::optional<cli::CommandChild>& current,
                                               const support::Clock& clock) {
  if (auto* ready = std::get_if<Ready>(&phase);
      ready && !ready->attempt->cancelled() && ready->permit.valid(current, clock)) {
    Started resumed{ready->attempt, std::move(ready->permit)};
    phase = Preparing{resumed.attempt};
    return resumed;
  }
  if (!std::holds_alternative<Idle>(phase)) return fail(std::string(kAlreadyPreparing));
  if (last_generation == UINT32_MAX) return fail(std::string(kGenerationExhausted));
  ++last_generation;
  auto attempt = std::make_shared<Attempt>(support::crypto::uuid_v4(), last_generation);
  phase = Preparing{attempt};
  return Started{attempt, std::nullopt};
}

support::Result<std::optional<cli::CommandChild>> owned_child(host::App& app) {
  auto state = app.try_state<server::ServerState>();
  if (!state) return std::optional<cli::CommandChild>();
  return state->owned_child();
}

void notify(host::App& app, const ShutdownNotice& notice) {
  (void)app.emit_to("main", kNoticeEvent, support::json::OrderedJson(notice));
}

}  // namespace task_shutdown
