#include "src/service/service_recovery.hpp"

#include <array>

#include <boost/url.hpp>

#include "host/app.hpp"
#include "platform/http/http.hpp"
#include "host/window.hpp"
#include "src/guards/quit_phase.hpp"
#include "src/service/cli.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/service/server.hpp"
#include "src/service/storage_root.hpp"
#include "src/guards/profile.hpp"
#include "support/log.hpp"

namespace service_recovery {

namespace {

namespace log = support::log;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "ridavavoviz_lib::service_recovery";
constexpr auto kCycle = 5s;
constexpr auto kBindPoll = 250ms;
constexpr auto kGuardStep = 200ms;
constexpr auto kOldExitLimit = 10s;
constexpr auto kNewHealthLimit = 60s;
constexpr auto kNewHealthPoll = 300ms;
constexpr std::array<std::chrono::seconds, kLimit> kBackoff{2s, 5s, 15s};
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kCannotInspectChild = "Cannot inspect the owned task process";

support::Result<Recovery::Locked> locked_state(host::App& app) {
  auto recovery = app.try_state<Recovery>();
  if (!recovery) return support::fail(std::string(kUnavailable));
  auto locked = recovery->lock();
  if (!locked) return support::fail(std::string(kUnavailable));
  return std::move(*locked);
}

// What a guarded step gives: nothing when it was refused (stopped, rebound,
// a newer generation, or a quit in progress), else its result.
template <class R>
using Guarded = std::optional<support::Result<R>>;

// Runs `step` on the locked state inside the quit coordinator's lock, only
// while the monitor admits the cycle's generation.
template <class F>
auto run(host::App& app, std::uint32_t generation, F&& step) -> Guarded<typename std::invoke_result_t<F&, State&>::value_type> {
  using R = std::invoke_result_t<F&, State&>;
  auto shutdown = task_shutdown::gate(app);
  if (!shutdown) return R(support::fail(std::string(task_shutdown::kCannotInspect)));
  auto quit = shutdown->state_lock();
  if (!shutdown->idle(quit)) return std::nullopt;
  auto locked = locked_state(app);
  if (!locked) return R(std::unexpected(std::move(locked).error()));
  if (!locked->state.admits(generation)) return std::nullopt;
  return step(locked->state);
}

// A step that stops or starts a process: also under the account revision of
// `expected` and its private storage root.
template <class F>
auto run_owned(host::App& app, std::uint32_t generation, const Identity& expected, F&& step)
    -> Guarded<typename std::invoke_result_t<F&, State&>::value_type> {
  using R = std::invoke_result_t<F&, State&>;
  return run(app, generation, [&](State& state) -> R {
    auto guarded = license::with_current_revision(expected.revision, [&]() -> R {
      if (auto same = expected.run(); !same) return std::unexpected(std::move(same).error());
      return step(state);
    });
    if (!guarded.ran()) return support::fail(std::move(guarded.refusal));
    return std::move(*guarded.result);
  });
}

support::Status noop(State&) { return support::ok(); }

// The guarded wait: true at the first check at or after the deadline, false
// when a check refuses.
runtime::Task<support::Result<bool>> delay(std::shared_ptr<host::App> app, std::shared_ptr<support::Clock> clock,
                                           std::chrono::nanoseconds duration, std::uint32_t generation) {
  const auto deadline = clock->now() + duration;
  for (;;) {
    auto checked = run(*app, generation, noop);
    if (!checked) co_return false;
    if (!*checked) co_return std::unexpected(std::move(*checked).error());
    if (clock->now() >= deadline) co_return true;
    co_await runtime::sleep_for(clock, kGuardStep);
  }
}

struct Endpoint {
  std::uint16_t port = 0;
};
support::Result<Endpoint> loopback_endpoint(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return support::fail("Invalid local endpoint");
  if (parsed->host() != kLoopback) return support::fail("Recovery requires the owned loopback endpoint");
  if (!parsed->has_port() || parsed->port().empty()) return support::fail("Missing local service port");
  return Endpoint{parsed->port_number()};
}

// One restart; success also when it ends early (refused, recovered meanwhile).
runtime::Task<support::Status> restore(std::shared_ptr<host::App> app, std::shared_ptr<support::Clock> clock,
                                       std::string url, support::Secret password, Identity captured,
                                       std::uint32_t generation) {
  // 1. The identity the restarted service will belong to.
  auto current_job = runtime::blocking([] { return license::current_revision(); });
  auto current = co_await std::move(current_job);
  Identity expected = captured;
  if (!current || !*current || **current != captured.revision) {
    auto bound_job = runtime::blocking(
        [&] { return gateway_recovery::revision(*app, url, password, captured.root); });
    auto bound = co_await std::move(bound_job);
    if (!bound) co_return std::unexpected(std::move(bound).error());
    expected = Identity{std::move(*bound), captured.root};
  }

  // 2. Back off, or give up after the limit.
  std::optional<std::chrono::seconds> backoff;
  auto decided = run(*app, generation, [&](State& s) -> support::Status {
    if (s.policy.attempts < kLimit) {
      backoff = kBackoff[s.policy.attempts];
      ++s.policy.attempts;
      s.policy.failures = 0;
      s.policy.healthy_since.reset();
      s.policy.last_observed.reset();
      s.publish(*app, "waiting");
    } else {
      s.enabled = false;
      s.publish(*app, "blocked", std::string(kRepeated));
    }
    return support::ok();
  });
  if (!decided) co_return support::ok();
  if (!*decided) co_return std::move(*decided);
  if (!backoff) co_return support::ok();

  // 3. and 4. The wait, and a probe that may cancel the restart.
  {
    auto waiting = delay(app, clock, *backoff, generation);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return std::unexpected(std::move(waited).error());
    if (!*waited) co_return support::ok();
  }
  {
    auto probing = server::probe_health(platform::http::client(*app), url, password);
    auto probed = co_await std::move(probing);
    if (probed) {
      auto restored = run(*app, generation, [&](State& s) -> support::Status {
        s.publish(*app, "restored");
        return support::ok();
      });
      if (restored && !*restored) co_return std::move(*restored);
      co_return support::ok();
    }
    log::warn(kTarget, "Local service still unhealthy after backoff", {{"reason", probed.error()}});
  }

  // 5. Stop the old process group.
  std::optional<cli::CommandChild> old;
  auto stopped = run_owned(*app, generation, expected, [&](State& s) -> support::Status {
    auto child = server::owned_child(*app);
    if (!child) return support::fail(std::string(kCannotInspectChild));
    if (!*child) return support::fail("The original local service is no longer owned by this window");
    old = std::move(*child);
    s.publish(*app, "restarting");
    if (!old->has_exited()) old->kill_now();
    return support::ok();
  });
  if (!stopped) co_return support::ok();
  if (!*stopped) co_return std::move(*stopped);

  // 6. Wait for it to be gone.
  const auto exit_deadline = clock->now() + kOldExitLimit;
  while (!old->has_exited()) {
    auto waiting = delay(app, clock, kGuardStep, generation);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return std::unexpected(std::move(waited).error());
    if (!*waited) co_return support::ok();
    if (clock->now() >= exit_deadline && !old->has_exited())
      co_return support::fail("The previous service has not exited; no replacement was started");
  }

  // 7. and 8. A new service on the same port with the same password.
  const auto endpoint = loopback_endpoint(url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  (void)cli::launcher_of(*app).shell_environment();  // probed before any lock is taken
  std::optional<cli::CommandChild> fresh;
  std::optional<Guarded<bool>> respawned;
  try {
    auto respawning = runtime::blocking([&] {
      return run_owned(*app, generation, expected, [&](State& s) -> support::Result<bool> {
        auto state = app->state<server::ServerState>();
        if (!state) return std::unexpected(std::move(state).error());
        std::unique_lock slot((*state)->slot->mutex);
        const auto& held = (*state)->slot->child;
        if (!held || !held->same_process(*old) || !held->has_exited())
          return support::fail("The owned local process changed during recovery");
        auto start = TRY(cli::serve_prepared(*app, kLoopback, endpoint->port, password, std::nullopt,
                                             expected.revision));
        fresh = start.child;
        (*state)->slot->child = std::move(start.child);
        slot.unlock();
        s.replaced(expected);
        return true;
      });
    });
    respawned.emplace(co_await std::move(respawning));
  } catch (const std::exception&) {
    co_return support::fail("Local service restart worker failed");
  }
  old.reset();
  if (!*respawned) co_return support::ok();
  if (!**respawned) co_return std::unexpected(std::move(**respawned).error());

  // 9. Model-connection recovery for the new process.
  gateway_recovery::start(*app, url, password, expected.revision, false);

  // 10. Wait for the new service to answer.
  const auto health_deadline = clock->now() + kNewHealthLimit;
  for (;;) {
    if (fresh->has_exited() || clock->now() >= health_deadline) co_return support::ok();
    auto waiting = delay(app, clock, kNewHealthPoll, generation);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return std::unexpected(std::move(waited).error());
    if (!*waited) co_return support::ok();
    auto checking = server::check_health(platform::http::client(*app), url, password);
    if (co_await std::move(checking)) {
      auto restored = run(*app, generation, [&](State& s) -> support::Status {
        s.publish(*app, "restored");
        return support::ok();
      });
      if (restored && !*restored) co_return std::move(*restored);
      co_return support::ok();
    }
  }
}

}  // namespace

// ---- policy ----

bool policy::Policy::observe(Elapsed now, bool healthy, bool exited) {
  if (last_observed && now >= *last_observed && now - *last_observed > kGap) {
    failures = 0;
    healthy_since.reset();
  }
  last_observed = now;
  if (!healthy || exited) {
    healthy_since.reset();
    ++failures;
    return exited || failures >= kFailuresBeforeRestart;
  }
  failures = 0;
  if (!healthy_since)
    healthy_since = now;
  else if (now >= *healthy_since && now - *healthy_since >= kHealthyReset)
    attempts = 0;
  return false;
}

// ---- identity and state ----

support::Result<Identity> Identity::verified(std::string revision) {
  Identity out{std::move(revision), std::nullopt};
  if (private_storage::PROFILE.is_set()) out.root = TRY(private_storage::root());
  return out;
}

support::Status Identity::run() const {
  std::optional<std::filesystem::path> current;
  if (private_storage::PROFILE.is_set()) current = TRY(private_storage::root());
  if (!storage_root::same_root(current, root)) return support::fail(std::string(kOtherStore));
  return support::ok();
}

support::Status State::own(std::string_view spawn_revision) {
  if ((owner && *owner != spawn_revision) || (identity && identity->revision != spawn_revision))
    return support::fail(std::string(kOtherSignIn));
  owner = std::string(spawn_revision);
  return support::ok();
}

void State::publish(host::App& app, std::string_view phase, std::optional<std::string> reason) {
  ++notice.revision;
  notice.phase = std::string(phase);
  notice.attempt = policy.attempts;
  notice.reason = std::move(reason);
  log::info(kTarget, "Local service recovery transition",
            {{"phase", notice.phase}, {"attempt", std::to_string(notice.attempt)}});
  (void)app.emit(kEvent, support::json::OrderedJson(notice));
}

void State::replaced(Identity next) {
  owner = next.revision;
  identity = std::move(next);
}

bool State::admits(std::uint32_t cycle) const {
  return enabled && identity && owner && *owner == identity->revision && generation == cycle;
}

struct Recovery::Inner {
  license::PoisonMutex mutex;
  State state;
};

Recovery::Recovery(std::shared_ptr<support::Clock> clock)
    : inner_(std::make_shared<Inner>()), clock_(std::move(clock)) {}

std::optional<Recovery::Locked> Recovery::lock() const {
  auto guard = inner_->mutex.lock();
  if (!guard) return std::nullopt;
  return Locked{std::move(*guard), inner_->state};
}

support::Result<RecoveryNotice> Recovery::status() const {
  auto locked = lock();
  if (!locked) return support::fail(std::string(kUnavailable));
  return locked->state.notice;
}

// ---- bindings ----

void start(host::App& app, std::string url, support::Secret password, std::string revision, bool native_gateway) {
  gateway_recovery::start(app, url, password, revision, native_gateway);
  auto bind = [&]() -> support::Result<bool> {
    auto locked = TRY(locked_state(app));
    auto child = server::owned_child(app);
    if (!child || !*child) return support::fail(std::string(kOwnershipUnavailable));
    auto spawn_revision = TRY((*child)->revision());
    auto& s = locked.state;
    if (auto owned = s.own(spawn_revision); !owned) {
      s.enabled = false;
      s.publish(app, "blocked", owned.error());
      return std::unexpected(std::move(owned).error());
    }
    if (s.started) return false;
    s.started = true;
    if (s.notice.phase != "stopped") s.enabled = true;
    return true;
  };
  auto bound = bind();
  if (!bound) {
    log::warn(kTarget, "Local service ownership could not be bound", {{"error", bound.error()}});
    return;
  }
  if (*bound)
    runtime::spawn(monitor(app.shared_from_this(), std::move(url), std::move(password)), "local service recovery");
}

support::Status verified(host::App& app, std::string_view revision) {
  auto locked = TRY(locked_state(app));
  auto& s = locked.state;
  auto candidate_guard = license::with_current_revision(revision, [&] { return Identity::verified(std::string(revision)); });
  if (!candidate_guard.ran()) return support::fail(std::move(candidate_guard.refusal));
  auto candidate = TRY(std::move(*candidate_guard.result));

  auto read = server::owned_child(app);
  if (!read) return support::fail(std::string(kOwnershipUnavailable));
  const auto& child = *read;

  const auto bind_same = [&]() -> support::Status {
    if (s.identity) {
      if (s.identity->revision != revision) return support::fail(std::string(kOtherSignIn));
      return support::ok();
    }
    if (s.owner && *s.owner != revision) return support::fail(std::string(kOtherSignIn));
    s.identity = std::move(candidate);
    return support::ok();
  };
  if (!child) {
    TRY_STATUS(bind_same());
  } else {
    const auto spawn_revision = TRY(child->revision());
    TRY_STATUS(s.own(spawn_revision));
    if (spawn_revision == revision) {
      TRY_STATUS(bind_same());
    } else {
      if (!s.identity || !s.owner || s.identity->revision != *s.owner) return support::fail(std::string(kNotAuthorized));
      if (!storage_root::same_root(s.identity->root, candidate.root)) return support::fail(std::string(kOtherStore));
      auto accepted = license::with_current_revision(revision, [] { return support::ok(); });
      if (!accepted.ran()) return support::fail(std::move(accepted.refusal));
      // The model-connection state is a leaf lock: asked with the account-write lock released.
      TRY_STATUS(gateway_recovery::verified_service(app, revision, *child, candidate.root));
    }
  }
  log::info(kTarget, "Verified account enabled local service recovery");
  return support::ok();
}

// ---- commands ----

support::Result<RecoveryNotice> service_recovery_status(commands::CallingWebview webview) {
  auto app = webview->app();
  if (!app) return support::fail(std::string(kUnavailable));
  auto locked = TRY(locked_state(*app));
  return locked.state.notice;
}

support::Result<RecoveryNotice> service_recovery_stop(commands::CallingWebview webview) {
  auto app = webview->app();
  if (!app) return support::fail(std::string(kUnavailable));
  auto locked = TRY(locked_state(*app));
  auto& s = locked.state;
  ++s.generation;
  s.enabled = false;
  s.publish(*app, "stopped");
  return s.notice;
}

support::Result<RecoveryNotice> service_recovery_retry(commands::CallingWebview webview) {
  auto app = webview->app();
  if (!app) return support::fail(std::string(kUnavailable));
  auto shutdown = task_shutdown::gate(*app);
  if (!shutdown) return support::fail(std::string(task_shutdown::kCannotInspect));
  auto quit = shutdown->state_lock();
  if (!shutdown->idle(quit)) return support::fail(std::string(kQuitting));
  auto locked = TRY(locked_state(*app));
  auto& s = locked.state;
  if (!s.identity || !s.owner || s.identity->revision != *s.owner) return support::fail(std::string(kVerifyFirst));
  if (s.notice.phase != "stopped" && s.notice.phase != "blocked") return s.notice;
  ++s.generation;
  s.enabled = true;
  s.policy = policy::Policy{};
  s.publish(*app, "checking");
  return s.notice;
}

// ---- the monitor task ----

runtime::Task<void> monitor(std::shared_ptr<host::App> owner, std::string url, support::Secret password) {
  auto recovery = owner->try_state<Recovery>();
  if (!recovery) co_return;
  const auto clock = recovery->clock();
  const auto shutdown = task_shutdown::gate(*owner);
  // The task holds the application only while a cycle runs; it ends once the
  // application is gone.
  const std::weak_ptr<host::App> weak = owner;
  owner.reset();

  // Waiting until the owned service is bound to the verified account.
  Identity captured;
  for (;;) {
    if (shutdown && shutdown->service_stopped.load()) co_return;
    if (!shutdown) co_return;
    auto app = weak.lock();
    if (!app) co_return;
    std::optional<support::Result<std::optional<Identity>>> bound;
    {
      auto quit = shutdown->state_lock();
      if (shutdown->idle(quit)) {
        auto locked = locked_state(*app);
        if (!locked)
          bound.emplace(std::unexpected(std::move(locked).error()));
        else if (const auto& s = locked->state; s.identity && s.owner && *s.owner == s.identity->revision)
          bound.emplace(s.identity);
        else
          bound.emplace(std::nullopt);
      }
    }
    if (bound && !*bound) co_return;
    if (bound && **bound) {
      captured = std::move(***bound);
      break;
    }
    app.reset();
    co_await runtime::sleep_for(clock, kBindPoll);
  }

  const auto began = clock->now();
  std::optional<std::string> remembered;
  for (;;) {
    co_await runtime::sleep_for(clock, kCycle);
    auto app = weak.lock();
    if (!app) co_return;
    std::uint32_t generation = 0;
    {
      auto locked = recovery->lock();
      if (!locked || !locked->state.enabled) continue;
      generation = locked->state.generation;
    }
    if (auto checked = run(*app, generation, noop); !checked || !*checked) continue;

    auto probing = server::probe_health(platform::http::client(*app), url, password);
    const auto probed = co_await std::move(probing);
    const bool healthy = probed.has_value();
    if (healthy) {
      remembered.reset();
    } else if (probed.error() != remembered) {
      log::warn(kTarget, "Local service health probe failed", {{"reason", probed.error()}});
      remembered = probed.error();
    }

    const auto now = clock->now() - began;
    auto observed = run(*app, generation, [&](State& s) -> support::Result<bool> {
      auto child = server::owned_child(*app);
      if (!child) return support::fail(std::string(kCannotInspectChild));
      if (!*child) return false;
      const bool exited = (*child)->has_exited();
      const bool restart = s.policy.observe(now, healthy, exited);
      const auto& phase = s.notice.phase;
      if (healthy && !exited && (phase == "waiting" || phase == "restarting" || phase == "checking"))
        s.publish(*app, "restored");
      return restart;
    });
    if (!observed || !*observed || !**observed) continue;

    auto restoring = restore(app, clock, url, password, captured, generation);
    auto restored = co_await std::move(restoring);
    remembered.reset();
    if (!restored) {
      log::warn(kTarget, "Local service recovery stopped", {{"error", restored.error()}});
      (void)run(*app, generation, [&](State& s) -> support::Status {
        s.enabled = false;
        s.publish(*app, "blocked", std::string(kCouldNotContinue));
        return support::ok();
      });
    }
  }
}

}  // namespace service_recovery
