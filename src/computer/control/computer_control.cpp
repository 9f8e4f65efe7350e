#include "src/computer/control/computer_control.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/computer/computer_access.hpp"
#include "src/computer/computer_sharing.hpp"
#include "src/computer/control/computer_broker.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/link/computer_pool.hpp"
#include "src/guards/quit_phase.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace computer::control {

std::atomic<std::uint64_t> EPOCH{0};
std::atomic<std::uint64_t> AUTHORITY{0};

namespace {

constexpr std::string_view kLogTarget = "orvella::computer_control";
constexpr std::size_t kMaxFileBytes = 1024;
constexpr std::string_view kUnreadable = "Computer control settings cannot be read; input remains disabled";
constexpr std::string_view kInvalid = "Computer control settings are invalid; input remains disabled";
constexpr std::string_view kBadGeneration = "Computer control settings contain an invalid generation";
constexpr std::string_view kNoSettings = "Computer control settings are unavailable";
constexpr std::string_view kNotFinished = "Computer Use synchronization did not finish";

// The decision behind the one lock. Loaded from a file on first use and again
// only when another file is asked for.
struct Gate {
  std::vector<ComputerApplication> recent;
  std::optional<std::filesystem::path> path;
  ComputerControlStatus current;
  std::uint64_t decision_epoch = 0;  // where the pause or resume in force was decided
  bool reconnecting = false;

  support::Status load(const std::filesystem::path& file) {
    if (path && *path == file) return support::ok();
    ComputerControlStatus loaded;
    std::error_code ec;
    const auto found = std::filesystem::symlink_status(file, ec).type();
    if (ec && found != std::filesystem::file_type::not_found) return support::fail(std::string(kUnreadable));
    if (found != std::filesystem::file_type::not_found) {
      auto text = support::files::read_bounded(file, kMaxFileBytes);
      if (!text) return support::fail(std::string(kUnreadable));
      loaded = TRY(decode(*text));
    }
    current = loaded;
    decision_epoch = loaded.epoch;
    reconnecting = false;
    path = file;
    recent.clear();
    return support::ok();
  }

  bool blocked() const { return current.paused || reconnecting; }

  void publish() const {
    EPOCH.exchange(current.epoch);
    AUTHORITY.exchange(current.epoch * 2 + (blocked() ? 1 : 0));
  }

  support::Status check(std::uint64_t epoch) const {
    if (current.paused) return support::fail(std::string(kPaused));
    if (reconnecting) return support::fail(std::string(kReconnecting));
    if (epoch != current.epoch) return support::fail(std::string(kChanged));
    return support::ok();
  }

  support::Status change(const std::filesystem::path& file, bool paused) {
    TRY_STATUS(load(file));
    if (current.epoch >= kMaxEpoch) return support::fail(std::string(kExhausted));
    const ComputerControlStatus next{paused, current.epoch + 1, std::nullopt};
    // A pause holds in memory even when it cannot be saved.
    if (paused) current = next;
    TRY_STATUS(persist(file, next));
    current = next;
    decision_epoch = next.epoch;
    reconnecting = false;
    return support::ok();
  }

  // After the helper and the local service confirmed `epoch`: none when it is
  // no longer current, else the confirmed decision (saved again when the gate
  // was reconnecting).
  support::Result<std::optional<ComputerControlStatus>> recovered(const std::filesystem::path& file,
                                                                  std::uint64_t epoch) {
    if (epoch != current.epoch) return std::optional<ComputerControlStatus>();
    const ComputerControlStatus confirmed{current.paused, epoch, std::nullopt};
    if (reconnecting) TRY_STATUS(persist(file, confirmed));
    current = confirmed;
    reconnecting = false;
    return std::optional(confirmed);
  }
};

// Never destroyed: a change that a late task makes while the process exits still finds them.
license::PoisonMutex& GATE_LOCK = *new license::PoisonMutex;
Gate& GATE = *new Gate;

// The gate for one operation: loaded from the application's file.
struct Loaded {
  license::PoisonMutex::Guard guard;
  std::filesystem::path file;
};
support::Result<Loaded> lock_loaded(host::App& app) {
  auto guard = GATE_LOCK.lock();
  if (!guard) return support::fail(std::string(kGateUnavailable));
  auto file = TRY(path(app));
  TRY_STATUS(GATE.load(file));
  return Loaded{std::move(*guard), std::move(file)};
}

void emit_state(host::App& app, const ComputerControlStatus& status) {
  (void)app.emit(kStateEvent, support::json::OrderedJson(status));
}
void emit_sync_error(host::App& app, std::string_view message) {
  (void)app.emit(kSyncErrorEvent, support::json::OrderedJson(std::string(message)));
}

std::shared_ptr<support::Clock> clock_of(host::App& app) {
  if (auto facilities = app.try_state<platform::Facilities>(); facilities && facilities->clock)
    return facilities->clock;
  return support::Clock::system();
}

// Whether `epoch` is still the gate's; a poisoned gate counts as moved on.
bool still_current(std::uint64_t epoch) {
  auto guard = GATE_LOCK.lock();
  return guard && GATE.current.epoch == epoch;
}

// One attempt to have the helper and the local service confirm `decision`:
// none when confirmed (or superseded while being confirmed), else the failure.
runtime::Task<std::optional<std::string>> confirm(std::shared_ptr<host::App> app, ComputerControlStatus decision) {
  std::optional<support::Status> helper;
  try {
    auto syncing = computer_helper::synchronize(decision.paused, decision.epoch);
    helper.emplace(co_await std::move(syncing));
  } catch (...) {
  }
  if (!helper) co_return std::string(kNotFinished);
  if (!*helper) co_return helper->error();
  if (auto service = co_await computer_broker::request(app, decision.paused, decision.epoch); !service)
    co_return service.error();

  auto guard = GATE_LOCK.lock();
  if (!guard) co_return std::string(kGateUnavailable);
  auto file = path(*app);
  if (!file) co_return file.error();
  auto recovered = GATE.recovered(*file, decision.epoch);
  if (!recovered) co_return recovered.error();
  if (!*recovered) co_return std::nullopt;  // a newer decision has its own task
  GATE.publish();
  emit_state(*app, GATE.current);
  guard->release();
  synchronize_browser_panels(*app, (*recovered)->paused, (*recovered)->epoch);
  co_return std::nullopt;
}

// Synchronization tasks that are not waiting between attempts.
std::atomic<int> attempting{0};
struct Attempting {
  Attempting() { ++attempting; }
  ~Attempting() { --attempting; }
  Attempting(const Attempting&) = delete;
  Attempting& operator=(const Attempting&) = delete;
};

// The pause before attempt n + 1: 1, 2, 4, 8, then 16 s.
std::chrono::seconds backoff(std::uint32_t attempts) {
  return std::chrono::seconds(1u << std::min<std::uint32_t>(attempts - 1, 4));
}

// Holds the application only while it attempts: once the application is gone
// there is nothing left to mirror.
runtime::Task<void> synchronization(std::weak_ptr<host::App> owner, ComputerControlStatus decision,
                                    std::shared_ptr<Attempting> started) {
  std::shared_ptr<support::Clock> clock;
  std::uint32_t attempts = 0;
  for (;;) {
    auto busy = started ? std::move(started) : std::make_shared<Attempting>();
    auto app = owner.lock();
    if (!app) co_return;
    if (!clock) clock = clock_of(*app);
    // Once the quit has stopped the local service there is nothing left to tell.
    if (auto quit = task_shutdown::gate(*app); quit && quit->service_stopped.load()) co_return;
    if (!still_current(decision.epoch)) co_return;
    auto failure = co_await confirm(app, decision);
    if (!failure) co_return;
    auto next = unavailable(*app, decision.epoch, *failure, false);
    if (!next) co_return;
    decision = *next;
    // While reconnecting the helper stays paused.
    auto suspending = computer_helper::suspend(decision.epoch);
    (void)co_await std::move(suspending);
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    const auto next_attempt = clock->now() + backoff(attempts);
    app.reset();
    busy.reset();
    co_await runtime::sleep_until(clock, next_attempt);
  }
}

}  // namespace

std::string encode(const ComputerControlStatus& status) {
  const auto error =
      status.error
          ? support::json::Json(*status.error).dump(-1, ' ', false, support::json::Json::error_handler_t::replace)
          : std::string("null");
  return fmt::format(R"({{"paused":{},"epoch":{},"error":{}}})", status.paused, status.epoch, error);
}

support::Result<ComputerControlStatus> decode(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return support::fail(std::string(kInvalid));
  const auto& object = *parsed;
  for (const auto& [key, value] : object.items()) {
    if (key != "paused" && key != "epoch" && key != "error") return support::fail(std::string(kInvalid));
  }
  const auto paused = object.find("paused");
  const auto epoch = object.find("epoch");
  const auto error = object.find("error");
  if (paused == object.end() || !paused->is_boolean()) return support::fail(std::string(kInvalid));
  if (epoch == object.end() || !epoch->is_number_unsigned()) return support::fail(std::string(kInvalid));
  if (error != object.end() && !error->is_null() && !error->is_string()) return support::fail(std::string(kInvalid));
  ComputerControlStatus status;
  status.paused = paused->get<bool>();
  status.epoch = epoch->get<std::uint64_t>();
  if (status.epoch > kMaxEpoch) return support::fail(std::string(kBadGeneration));
  if (error != object.end() && error->is_string()) status.error = error->get<std::string>();
  return status;
}

support::Result<std::filesystem::path> path(host::App& app) {
  const auto& dir = app.dirs().app_data;
  if (dir.empty()) return support::fail(std::string(kNoSettings));
  return dir / std::string(kFileName);
}

support::Status persist(const std::filesystem::path& file, const ComputerControlStatus& status) {
  if (!file.has_parent_path()) return support::fail(std::string(kNoSettings));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return support::fail("Could not create computer control settings");
  ComputerControlStatus saved = status;
  saved.error.reset();  // the file never carries an error
  const auto written = support::files::write_atomic_steps(file, encode(saved));
  if (!written) {
    return support::fail(written.error().step == support::files::AtomicStep::rename
                             ? "Could not replace computer control state"
                             : "Could not save computer control state");
  }
  return support::ok();
}

support::Result<Ticket> Ticket::expected(host::App& app, std::optional<std::uint64_t> expected) {
  auto gate = TRY(lock_loaded(app));
  GATE.publish();
  const auto epoch = expected.value_or(GATE.current.epoch);
  TRY_STATUS(GATE.check(epoch));
  return Ticket(epoch);
}

support::Status Ticket::check() const {
  auto guard = GATE_LOCK.lock();
  if (!guard) return support::fail(std::string(kGateUnavailable));
  return GATE.check(epoch_);
}

support::Result<Permit> Ticket::commit() const {
  auto guard = GATE_LOCK.lock();
  if (!guard) return support::fail(std::string(kGateUnavailable));
  TRY_STATUS(GATE.check(epoch_));
  return std::move(*guard);
}

support::Result<ComputerControlStatus> status(host::App& app) {
  auto gate = TRY(lock_loaded(app));
  GATE.publish();
  return GATE.current;
}

support::Result<ComputerControlStatus> change(host::App& app, std::optional<bool> paused,
                                              std::optional<std::uint64_t> expected) {
  ComputerControlStatus snapshot;
  support::Status changed = support::ok();
  {
    auto gate = TRY(lock_loaded(app));
    const auto decided = GATE.decision_epoch;
    bool applies = true;
    if (expected && paused == true) {
      applies = decided <= *expected && *expected <= GATE.current.epoch;
    } else if (expected) {
      applies = *expected == GATE.current.epoch;
    }
    if (applies) {
      changed = GATE.change(gate.file, paused.value_or(GATE.current.paused));
      // Keeping the pause state starts an epoch, not a decision.
      if (!paused) GATE.decision_epoch = decided;
    }
    GATE.publish();
    if (!applies) return GATE.current;
    if (!changed) GATE.current.error = changed.error();
    snapshot = GATE.current;
  }
  emit_state(app, snapshot);
  // A pause is mirrored even when it could not be saved; a failed resume is not.
  if (changed || snapshot.paused) synchronize(app, snapshot);
  if (!changed) return support::fail(changed.error());
  return snapshot;
}

support::Result<ComputerControlStatus> resume(host::App& app) {
  const auto preferences = TRY(preferences_for_app(app));
  if (!preferences.control_enabled || preferences.consent_revision != policy::kConsentRevision)
    return support::fail(std::string(kEnableFirst));
  const auto permissions = desktop::permissions(app);
  if (!permissions.accessibility || permissions.desktop_session != ComputerDesktopSession::active)
    return support::fail(std::string(kResumeUnlocked));
  const auto resumed = TRY(change(app, false, std::nullopt));

  std::optional<std::uint64_t> in_force;
  {
    auto guard = GATE_LOCK.lock();
    if (!guard) return support::fail(std::string(kGateUnavailable));
    if (GATE.decision_epoch == resumed.epoch && !GATE.current.paused) {
      // The user's earlier stop of window sharing no longer holds.
      capture::USER_STOPPED.exchange(false);
      in_force = GATE.current.epoch;
    }
  }
  if (in_force) {
    if (auto followed = runtime::block_on(computer_helper::allow_follow(*in_force)); !followed)
      reconnect_if_current(app, *in_force, followed.error());
  }
  return status(app);
}

std::optional<ComputerControlStatus> unavailable(host::App& app, std::uint64_t epoch, std::string message,
                                                 bool only_if_not_reconnecting) {
  std::optional<ComputerControlStatus> answer;
  bool report = false;
  {
    auto guard = GATE_LOCK.lock();
    if (!guard) return std::nullopt;
    // The same failure is reported once while it repeats.
    report = only_if_not_reconnecting || !GATE.reconnecting || GATE.current.error != message;
    if (only_if_not_reconnecting && GATE.reconnecting) return std::nullopt;
    auto file = path(app);
    if (!file) return std::nullopt;
    if (epoch == GATE.current.epoch) {
      bool moved = true;
      if (!GATE.reconnecting) {
        GATE.reconnecting = true;
        if (GATE.current.epoch >= kMaxEpoch) {
          GATE.current.error = std::string(kExhausted);
          moved = false;
        } else {
          GATE.current = {GATE.current.paused, GATE.current.epoch + 1, std::nullopt};
          // The new epoch holds in memory even when it cannot be saved.
          (void)persist(*file, GATE.current);
        }
      }
      if (moved) {
        GATE.current.error = message;
        answer = GATE.current;
      }
    }
    GATE.publish();
    emit_state(app, GATE.current);
  }
  support::log::warn(kLogTarget, "Computer Use control could not be mirrored", {{"error", message}, {"epoch", epoch}});
  if (answer) {
    synchronize_browser_panels(app, true, answer->epoch);
    if (report) emit_sync_error(app, message);
  }
  return answer;
}

void reconnect_if_current(host::App& app, std::uint64_t epoch, std::string message) {
  if (auto next = unavailable(app, epoch, std::move(message), true)) synchronize(app, std::move(*next));
}

void record(ComputerApplication application) {
  auto guard = GATE_LOCK.lock();
  if (!guard) return;
  std::erase_if(GATE.recent, [&](const ComputerApplication& a) { return a.bundle_id == application.bundle_id; });
  GATE.recent.insert(GATE.recent.begin(), std::move(application));
  if (GATE.recent.size() > kRecentLimit) GATE.recent.resize(kRecentLimit);
}

support::Result<std::vector<ComputerApplication>> recent_for_app(host::App& app) {
  auto gate = TRY(lock_loaded(app));
  return GATE.recent;
}

support::Result<bool> sharing_stopped(host::App& app, std::optional<std::uint64_t> control_epoch,
                                      const CaptureStep& capture_step) {
  ComputerControlStatus snapshot;
  support::Status paused = support::ok();
  {
    auto gate = TRY(lock_loaded(app));
    if (control_epoch && (*control_epoch < GATE.decision_epoch || *control_epoch > GATE.current.epoch)) return false;
    auto stopped = capture_step();
    if (!stopped) return false;  // a report older than the sharing in force
    if (control_epoch) {
      paused = GATE.change(gate.file, true);
      if (!paused) GATE.current.error = paused.error();
    }
    snapshot = GATE.current;
    if (control_epoch) {
      GATE.publish();
      emit_state(app, snapshot);
    }
    (void)app.emit(kSharingStoppedEvent, *stopped);
  }
  if (control_epoch && (paused || snapshot.paused)) synchronize(app, snapshot);
  if (!paused) return support::fail(paused.error());
  return true;
}

void synchronize(host::App& app, ComputerControlStatus status) {
  bool blocked = true;
  if (auto guard = GATE_LOCK.lock()) blocked = GATE.blocked();
  synchronize_browser_panels(app, blocked, status.epoch);
  if (status.paused) {
    // Off the runtime the pause reaches a running helper before anything else
    // happens; a task of the runtime cannot wait here and sends it on its own.
    if (runtime::on_runtime_thread()) {
      runtime::spawn(
          [epoch = status.epoch]() -> runtime::Task<void> {
            auto suspending = computer_helper::suspend(epoch);
            (void)co_await std::move(suspending);
          },
          "computer helper suspend");
    } else {
      (void)runtime::block_on(computer_helper::suspend(status.epoch));
    }
    std::optional<std::uint64_t> capture_epoch;
    if (auto guard = GATE_LOCK.lock()) {
      if (status.epoch == GATE.current.epoch && GATE.blocked()) capture_epoch = capture::EPOCH.fetch_add(1) + 1;
    }
    if (capture_epoch) {
      computer_pool::submit([shared = app.shared_from_this(), capture = *capture_epoch, epoch = status.epoch] {
        stop_capture(*shared, capture, epoch);
      });
    }
  }
  runtime::spawn(
      [owner = app.weak_from_this(), status, started = std::make_shared<Attempting>()]() mutable {
        return synchronization(owner, status, std::move(started));
      },
      "computer control synchronization");
}

void stop_capture(host::App& app, std::uint64_t capture_epoch, std::uint64_t control_epoch) {
  auto stopped = capture::stop_if_current(app, capture_epoch);
  if (stopped) return;
  ComputerControlStatus snapshot;
  {
    auto guard = GATE_LOCK.lock();
    if (!guard || control_epoch != GATE.current.epoch) return;
    GATE.current.error = stopped.error();
    snapshot = GATE.current;
  }
  emit_state(app, snapshot);
  emit_sync_error(app, stopped.error());
}

namespace {
std::atomic<PanelSynchronizer> panel_synchronizer{nullptr};
}  // namespace

void set_panel_synchronizer(PanelSynchronizer synchronizer) { panel_synchronizer.store(synchronizer); }

void synchronize_browser_panels(host::App& app, bool blocked, std::uint64_t epoch) {
  if (const auto synchronizer = panel_synchronizer.load()) synchronizer(app, blocked, epoch);
}

namespace testing {
bool settle(unsigned limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!computer_pool::wait_idle(static_cast<unsigned>(left.count()))) return false;
    if (attempting.load() == 0 && computer_pool::wait_idle(0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
void reset() {
  if (auto guard = GATE_LOCK.lock()) GATE = Gate{};
  EPOCH.store(0);
  AUTHORITY.store(0);
  capture::EPOCH.store(0);
  capture::USER_STOPPED.store(false);
}
}  // namespace testing

}  // namespace computer::control

namespace computer {

namespace {
// The control commands' jobs keep the application alive while they run.
template <class F>
auto control_job(host::App& app, F work, std::string_view incomplete) {
  return computer_pool::answer([shared = app.shared_from_this(), work = std::move(work)] { return work(*shared); },
                               incomplete);
}
}  // namespace

runtime::Task<support::Result<control::ComputerControlStatus>> computer_control_update(host::App& app,
                                                                                       std::shared_ptr<host::Webview>,
                                                                                       bool paused) {
  auto job = control_job(
      app,
      [paused](host::App& shared) {
        return paused ? control::change(shared, true, std::nullopt) : control::resume(shared);
      },
      "Computer control change did not complete");
  co_return co_await std::move(job);
}

runtime::Task<support::Result<control::ComputerControlStatus>> computer_control_status(host::App& app,
                                                                                       std::shared_ptr<host::Webview>) {
  // Reading the decision waits for nothing but its small file.
  auto job = blocking_step([shared = app.shared_from_this()] { return control::status(*shared); },
                           "Computer control status did not complete");
  co_return co_await std::move(job);
}

runtime::Task<support::Status> computer_cancel(host::App& app, std::shared_ptr<host::Webview>,
                                               control::ComputerControlEpoch expected_epoch) {
  auto job = control_job(
      app,
      [epoch = expected_epoch.value](host::App& shared) -> support::Status {
        TRY(control::change(shared, std::nullopt, epoch));
        return support::ok();
      },
      "Computer input cancellation did not complete");
  co_return co_await std::move(job);
}

}  // namespace computer
