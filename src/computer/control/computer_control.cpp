/*
 * Holds the pause or resume decision, saves it in a small file and mirrors it to the helper, the
 * browser panels and the local service. One `Gate` behind one lock owns the decision; an applied
 * change raises its epoch, and `publish` copies the result into two atomics. Changes are decided
 * under the lock and mirrored after it is released, by a task that retries until confirmation, a
 * newer epoch or the quit ends it. A failed mirror puts the gate into reconnecting, which blocks
 * input like a pause. Blocking functions and their `_task` twins share the same gated steps.
 */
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
#include "src/computer/link/computer_tasks.hpp"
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
  // Latest first, with one entry per bundle id.
  std::vector<ComputerApplication> recent;
  // Empty until a load succeeds. A failed load leaves it alone, so the next operation tries the
  // file again.
  std::optional<std::filesystem::path> path;
  ComputerControlStatus current;
  std::uint64_t decision_epoch = 0;  // where the pause or resume in force was decided
  // Set when the helper or the service could not confirm the decision. It blocks input but leaves
  // `current.paused` as the user chose it.
  bool reconnecting = false;

  // Fills a local status first and touches the gate only once the file was read and decoded, so a
  // failure leaves the former state in force. A missing file is no error: the default status
  // applies.
  support::Status load(const std::filesystem::path& file) {
    if (path && *path == file) return support::ok();
    ComputerControlStatus loaded;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link goes on to the read instead
    // of passing for a missing file.
    const auto found = std::filesystem::symlink_status(file, ec).type();
    // A missing file can set `ec` too, hence the test of the type beside it.
    if (ec && found != std::filesystem::file_type::not_found) return support::fail(std::string(kUnreadable));
    if (found != std::filesystem::file_type::not_found) {
      auto text = support::files::read_bounded(file, kMaxFileBytes);
      if (!text) return support::fail(std::string(kUnreadable));
      loaded = TRY(decode(*text));
    }
    current = loaded;
    // The file has no field for the decision's own epoch, so the saved epoch stands in for it.
    decision_epoch = loaded.epoch;
    reconnecting = false;
    path = file;
    recent.clear();
    return support::ok();
  }

  bool blocked() const { return current.paused || reconnecting; }

  void publish() const {
    EPOCH.exchange(current.epoch);
    // Packs the epoch and the blocked bit into one word, so that a reader gets a consistent pair
    // from a single load: epoch 5 gives 10 while open and 11 while blocked.
    AUTHORITY.exchange(current.epoch * 2 + (blocked() ? 1 : 0));
  }

  // A pause or a reconnect is reported ahead of a moved epoch, so a caller with an old epoch
  // learns the stronger reason first.
  support::Status check(std::uint64_t epoch) const {
    if (current.paused) return support::fail(std::string(kPaused));
    if (reconnecting) return support::fail(std::string(kReconnecting));
    if (epoch != current.epoch) return support::fail(std::string(kChanged));
    return support::ok();
  }

  support::Status change(const std::filesystem::path& file, bool paused) {
    TRY_STATUS(load(file));
    // Keeps the epoch within the largest value that `decode` accepts back from the file.
    if (current.epoch >= kMaxEpoch) return support::fail(std::string(kExhausted));
    const ComputerControlStatus next{paused, current.epoch + 1, std::nullopt};
    // A pause holds in memory even when it cannot be saved.
    if (paused) current = next;
    // A resume takes effect only after it was saved; if the save fails, the gate keeps its former
    // state and epoch.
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
    // A confirmation that arrives late, say for epoch 6 when the gate is at 7, must not end the
    // reconnecting of epoch 7.
    if (epoch != current.epoch) return std::optional<ComputerControlStatus>();
    const ComputerControlStatus confirmed{current.paused, epoch, std::nullopt};
    // Saved before the flag is cleared: if the save fails the gate stays blocked, and the error
    // makes the synchronization task try again.
    if (reconnecting) TRY_STATUS(persist(file, confirmed));
    current = confirmed;
    reconnecting = false;
    return std::optional(confirmed);
  }
};

// Never destroyed: a change that a late task makes while the process exits still finds them.
license::PoisonMutex& GATE_LOCK = *new license::PoisonMutex;
// Read and written only while GATE_LOCK is held.
Gate& GATE = *new Gate;

// The gate for one operation: loaded from the application's file.
struct Loaded {
  // Keeps the gate locked for as long as the value lives, so what the caller reads from GATE holds
  // until then.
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
  // Without registered facilities, or with no clock in them, the system clock serves.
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
  // Stays empty when the helper's task throws. The exception ends here and becomes an ordinary
  // failure text, so the retry loop survives it.
  std::optional<support::Status> helper;
  try {
    auto syncing = computer_helper::synchronize(decision.paused, decision.epoch);
    helper.emplace(co_await std::move(syncing));
  } catch (...) {
  }
  if (!helper) co_return std::string(kNotFinished);
  if (!*helper) co_return helper->error();
  // The service is asked only after the helper has agreed; a failure of either one fails the
  // attempt.
  if (auto service = co_await computer_broker::request(app, decision.paused, decision.epoch); !service)
    co_return service.error();

  // The lock was not held during the two waits, so a newer decision may be in force by now.
  // `recovered` finds that out by the epoch.
  auto guard = GATE_LOCK.lock();
  if (!guard) co_return std::string(kGateUnavailable);
  auto file = path(*app);
  if (!file) co_return file.error();
  auto recovered = GATE.recovered(*file, decision.epoch);
  if (!recovered) co_return recovered.error();
  if (!*recovered) co_return std::nullopt;  // a newer decision has its own task
  GATE.publish();
  emit_state(*app, GATE.current);
  // The panels' function runs without the lock. From here on the copy in `recovered` is used, as
  // GATE may no longer be read.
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
  // Expects `attempts` to be at least 1, which the caller ensures by counting up first. One
  // attempt shifts by 0 and gives 1 s, three shift by 2 and give 4 s, and from five on the shift
  // stays at 4, so 16 s.
  return std::chrono::seconds(1u << std::min<std::uint32_t>(attempts - 1, 4));
}

// Holds the application only while it attempts: once the application is gone
// there is nothing left to mirror.
runtime::Task<void> synchronization(std::weak_ptr<host::App> owner, ComputerControlStatus decision,
                                    std::shared_ptr<Attempting> started) {
  // Taken from the application in the first round and kept, because the sleep below runs while no
  // application is held.
  std::shared_ptr<support::Clock> clock;
  std::uint32_t attempts = 0;
  for (;;) {
    // The first round takes over the count made before the task was spawned, which leaves no gap
    // in which pending work looks finished. Later rounds find `started` empty and count
    // themselves.
    auto busy = started ? std::move(started) : std::make_shared<Attempting>();
    auto app = owner.lock();
    if (!app) co_return;
    if (!clock) clock = clock_of(*app);
    // Once the quit has stopped the local service there is nothing left to tell.
    if (auto quit = task_shutdown::gate(*app); quit && quit->service_stopped.load()) co_return;
    // A newer decision brings its own task, so this one ends rather than mirror an outdated state.
    if (!still_current(decision.epoch)) co_return;
    auto failure = co_await confirm(app, decision);
    if (!failure) co_return;
    // The first failure moves the gate to a new epoch and later ones keep it. If decision 7 fails,
    // the gate is reconnecting at 8 and this task goes on with 8; a second failure stays at 8.
    // With no status returned there is nothing left to retry here.
    auto next = unavailable(*app, decision.epoch, *failure, false);
    if (!next) co_return;
    decision = *next;
    // While reconnecting the helper stays paused.
    auto suspending = computer_helper::suspend(decision.epoch);
    (void)co_await std::move(suspending);
    // Stops at the maximum, since a wrap to 0 would leave the range `backoff` expects.
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    const auto next_attempt = clock->now() + backoff(attempts);
    // Nothing is held across the sleep: the application can be destroyed meanwhile, which the next
    // `owner.lock()` notices, and `attempting` drops.
    app.reset();
    busy.reset();
    computer_tasks::Resting resting;
    co_await runtime::sleep_until(clock, next_attempt);
  }
}

}  // namespace

std::string encode(const ComputerControlStatus& status) {
  // The JSON library throws on invalid UTF-8 by default, so broken bytes in the error text are
  // replaced instead.
  const auto error =
      status.error
          ? support::json::Json(*status.error).dump(-1, ' ', false, support::json::Json::error_handler_t::replace)
          : std::string("null");
  // Doubled braces are literal ones in the format. Paused at epoch 5 without an error gives
  // {"paused":true,"epoch":5,"error":null}.
  return fmt::format(R"({{"paused":{},"epoch":{},"error":{}}})", status.paused, status.epoch, error);
}

support::Result<ComputerControlStatus> decode(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return support::fail(std::string(kInvalid));
  const auto& object = *parsed;
  for (const auto& [key, value] : object.items()) {
    // One unknown key makes the whole text invalid, so a file that is only partly understood does
    // not decide about input.
    if (key != "paused" && key != "epoch" && key != "error") return support::fail(std::string(kInvalid));
  }
  const auto paused = object.find("paused");
  const auto epoch = object.find("epoch");
  const auto error = object.find("error");
  if (paused == object.end() || !paused->is_boolean()) return support::fail(std::string(kInvalid));
  if (epoch == object.end() || !epoch->is_number_unsigned()) return support::fail(std::string(kInvalid));
  // Unlike the other two keys, "error" may be missing or null; both leave the status without an
  // error.
  if (error != object.end() && !error->is_null() && !error->is_string()) return support::fail(std::string(kInvalid));
  ComputerControlStatus status;
  status.paused = paused->get<bool>();
  status.epoch = epoch->get<std::uint64_t>();
  // The maximum itself still loads, but `change` then refuses to go past it.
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

// Without an expected epoch the ticket takes the current one, so only a pause or a reconnect can
// refuse it. With one, a gate that has moved on refuses as well.
support::Result<Ticket> Ticket::expected(host::App& app, std::optional<std::uint64_t> expected) {
  auto gate = TRY(lock_loaded(app));
  // The load may just have brought in the file's state, so the atomics are refreshed before the
  // check can return early.
  GATE.publish();
  const auto epoch = expected.value_or(GATE.current.epoch);
  TRY_STATUS(GATE.check(epoch));
  return Ticket(epoch);
}

support::Status Ticket::check() const {
  // Needs no application and no load, because `expected` loaded the gate when it made the ticket.
  auto guard = GATE_LOCK.lock();
  if (!guard) return support::fail(std::string(kGateUnavailable));
  return GATE.check(epoch_);
}

support::Result<Permit> Ticket::commit() const {
  auto guard = GATE_LOCK.lock();
  if (!guard) return support::fail(std::string(kGateUnavailable));
  TRY_STATUS(GATE.check(epoch_));
  // The permit is the lock itself. While the caller keeps it no pause or other change can be
  // decided, so the check above stays true; it should be held only for the guarded step.
  return std::move(*guard);
}

support::Result<ComputerControlStatus> status(host::App& app) {
  auto gate = TRY(lock_loaded(app));
  GATE.publish();
  return GATE.current;
}

namespace {

// A change decided under the gate: the status after it, whether it applied,
// and whether it was saved.
struct Decided {
  ComputerControlStatus snapshot;
  // False when the expected epoch does not fit the gate. The call then changes nothing and still
  // succeeds, answering the status in force.
  bool applies = true;
  support::Status changed = support::ok();
  // Mirrored: a pause even when it could not be saved; a failed resume not.
  bool mirrored() const { return applies && (changed || snapshot.paused); }
};

// The gated part of `change`: loads, decides, saves and publishes (on the
// calling thread: it reads and writes the small file).
support::Result<Decided> decide(host::App& app, std::optional<bool> paused, std::optional<std::uint64_t> expected) {
  Decided out;
  auto gate = TRY(lock_loaded(app));
  // Kept aside because `change` overwrites it.
  const auto decided = GATE.decision_epoch;
  if (expected && paused == true) {
    // A pause may name an older epoch as long as no decision was made since. With the decision at
    // 5 and the gate at 7 after a cancellation and a reconnect, a pause expecting 5, 6 or 7
    // applies, while 4 and 8 do not.
    out.applies = decided <= *expected && *expected <= GATE.current.epoch;
  } else if (expected) {
    // A resume or a cancellation has to name the exact current epoch.
    out.applies = *expected == GATE.current.epoch;
  }
  if (out.applies) {
    // With no `paused` given the state is repeated and just the epoch moves, which makes tickets
    // of the old epoch fail their check.
    out.changed = GATE.change(gate.file, paused.value_or(GATE.current.paused));
    // Keeping the pause state starts an epoch, not a decision.
    if (!paused) GATE.decision_epoch = decided;
  }
  // Done after a failed change too, because a pause that could not be saved is already in force.
  GATE.publish();
  // Set after `change`, which builds its status without an error, so that the snapshot shows
  // listeners what went wrong.
  if (out.applies && !out.changed) GATE.current.error = out.changed.error();
  out.snapshot = GATE.current;
  return out;
}

support::Result<ComputerControlStatus> answer_of(const Decided& decided) {
  if (decided.applies && !decided.changed) return support::fail(decided.changed.error());
  return decided.snapshot;
}

// What `resume` checks before it changes anything: the preferences and, on the
// desktop, the accessibility bus and the session (blocking calls).
support::Status resume_allowed(host::App& app) {
  const auto preferences = TRY(preferences_for_app(app));
  // Consent given for another revision counts as none.
  if (!preferences.control_enabled || preferences.consent_revision != policy::kConsentRevision)
    return support::fail(std::string(kEnableFirst));
  const auto permissions = desktop::permissions(app);
  if (!permissions.accessibility || permissions.desktop_session != ComputerDesktopSession::active)
    return support::fail(std::string(kResumeUnlocked));
  return support::ok();
}

// After a resume to `resumed`: the epoch the helper is to follow again, when
// that resume is still the decision in force.
support::Result<std::optional<std::uint64_t>> in_force_after(const ComputerControlStatus& resumed) {
  auto guard = GATE_LOCK.lock();
  if (!guard) return support::fail(std::string(kGateUnavailable));
  // Compares the epoch of the decision, not the current one, which a reconnect or a cancellation
  // also raises. If a resume at 8 failed to mirror and the gate is now at 9, the resume still
  // holds and the helper is to follow 9.
  if (GATE.decision_epoch != resumed.epoch || GATE.current.paused) return std::optional<std::uint64_t>();
  // The user's earlier stop of window sharing no longer holds.
  capture::USER_STOPPED.exchange(false);
  return std::optional(GATE.current.epoch);
}

}  // namespace

support::Result<ComputerControlStatus> change(host::App& app, std::optional<bool> paused,
                                              std::optional<std::uint64_t> expected) {
  const auto decided = TRY(decide(app, paused, expected));
  if (!decided.applies) return decided.snapshot;
  // Sent even when the save failed, with the error in the snapshot. A failed resume goes no
  // further than this event, since there is no new state to mirror.
  emit_state(app, decided.snapshot);
  if (decided.mirrored()) synchronize(app, decided.snapshot);
  return answer_of(decided);
}

runtime::Task<support::Result<ComputerControlStatus>> change_task(std::shared_ptr<host::App> app,
                                                                  std::optional<bool> paused,
                                                                  std::optional<std::uint64_t> expected) {
  // The lambda borrows the parameters, which live in this coroutine's frame until the wait below
  // is over.
  auto deciding = computer_tasks::blocking([&] { return decide(*app, paused, expected); });
  const auto decided = co_await std::move(deciding);
  if (!decided) co_return support::fail(decided.error());
  if (!decided->applies) co_return decided->snapshot;
  emit_state(*app, decided->snapshot);
  if (decided->mirrored()) {
    auto mirroring = synchronize_task(app, decided->snapshot);
    co_await std::move(mirroring);
  }
  co_return answer_of(*decided);
}

support::Result<ComputerControlStatus> resume(host::App& app) {
  TRY_STATUS(resume_allowed(app));
  const auto resumed = TRY(change(app, false, std::nullopt));
  // Empty when a pause overtook the resume; the helper is then not told to follow.
  const auto in_force = TRY(in_force_after(resumed));
  if (in_force) {
    if (auto followed = runtime::block_on(computer_helper::allow_follow(*in_force)); !followed)
      reconnect_if_current(app, *in_force, followed.error());
  }
  // Read afresh, because a helper that failed to follow has moved the gate on to reconnecting.
  return status(app);
}

// Takes the same steps as `resume` but suspends instead of blocking, with the gate and the system
// checks handed to `computer_tasks::blocking`.
runtime::Task<support::Result<ComputerControlStatus>> resume_task(std::shared_ptr<host::App> app) {
  auto checking = computer_tasks::blocking([&] { return resume_allowed(*app); });
  const auto allowed = co_await std::move(checking);
  if (!allowed) co_return support::fail(allowed.error());
  auto changing = change_task(app, false, std::nullopt);
  const auto resumed = co_await std::move(changing);
  if (!resumed) co_return support::fail(resumed.error());
  const auto in_force = in_force_after(*resumed);
  if (!in_force) co_return support::fail(in_force.error());
  if (*in_force) {
    auto following = computer_helper::allow_follow(**in_force);
    const auto followed = co_await std::move(following);
    if (!followed) {
      auto reconnecting = reconnect_task(app, **in_force, followed.error());
      co_await std::move(reconnecting);
    }
  }
  auto reading = computer_tasks::blocking([&] { return status(*app); });
  co_return co_await std::move(reading);
}

// Turns a failed mirror of `epoch` into the reconnecting state and answers the status to mirror
// next. The answer is none when that epoch is no longer current, when the lock or the file's path
// cannot be had, or when no epoch is left to move to.
std::optional<ComputerControlStatus> unavailable(host::App& app, std::uint64_t epoch, std::string message,
                                                 bool only_if_not_reconnecting) {
  std::optional<ComputerControlStatus> answer;
  bool report = false;
  {
    auto guard = GATE_LOCK.lock();
    if (!guard) return std::nullopt;
    // The same failure is reported once while it repeats.
    report = only_if_not_reconnecting || !GATE.reconnecting || GATE.current.error != message;
    // A reconnect already under way is left alone, so that a caller from outside the retry loop
    // does not start a second loop for it.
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
          // Raised once per reconnect, so tickets taken before the failure still fail after
          // recovery. `paused` is carried over, and recovery returns to the user's choice.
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
    // Also needed when the epoch could not move: the gate is blocked then too, and AUTHORITY has
    // to show it.
    GATE.publish();
    emit_state(app, GATE.current);
  }
  support::log::warn(kLogTarget, "Computer Use control could not be mirrored", {{"error", message}, {"epoch", epoch}});
  if (answer) {
    // Blocked whatever `paused` says, because the gate is reconnecting.
    synchronize_browser_panels(app, true, answer->epoch);
    if (report) emit_sync_error(app, message);
  }
  return answer;
}

void reconnect_if_current(host::App& app, std::uint64_t epoch, std::string message) {
  // Only the caller that put the gate into reconnecting gets a status here, and with it the duty
  // to start the mirroring.
  if (auto next = unavailable(app, epoch, std::move(message), true)) synchronize(app, std::move(*next));
}

runtime::Task<void> reconnect_task(std::shared_ptr<host::App> app, std::uint64_t epoch, std::string message) {
  auto marking = computer_tasks::blocking([&] { return unavailable(*app, epoch, std::move(message), true); });
  const auto next = co_await std::move(marking);
  if (!next) co_return;
  auto mirroring = synchronize_task(app, *next);
  co_await std::move(mirroring);
}

void record(ComputerApplication application) {
  auto guard = GATE_LOCK.lock();
  if (!guard) return;
  // A repeated application moves to the front instead of appearing twice: recording the third of
  // three gives third, first, second. Beyond kRecentLimit the oldest entry falls off.
  std::erase_if(GATE.recent, [&](const ComputerApplication& a) { return a.bundle_id == application.bundle_id; });
  GATE.recent.insert(GATE.recent.begin(), std::move(application));
  if (GATE.recent.size() > kRecentLimit) GATE.recent.resize(kRecentLimit);
}

support::Result<std::vector<ComputerApplication>> recent_for_app(host::App& app) {
  auto gate = TRY(lock_loaded(app));
  return GATE.recent;
}

namespace {

// The gated part of `sharing_stopped`: its answer, and the status to mirror.
struct StopDecided {
  // False means the report was ignored, true that the stop was taken, and an error that the gate
  // could not be loaded or the pause not completed.
  support::Result<bool> answer = false;
  std::optional<ComputerControlStatus> mirror;
};
StopDecided decide_stop(host::App& app, std::optional<std::uint64_t> control_epoch, const CaptureStep& capture_step) {
  StopDecided out;
  ComputerControlStatus snapshot;
  support::Status paused = support::ok();
  {
    auto gate = lock_loaded(app);
    if (!gate) {
      out.answer = support::fail(gate.error());
      return out;
    }
    // Accepts the same range as a pause in `decide`: with the decision at 5 and the gate at 7, a
    // report from 5 to 7 counts, and others are dropped before the capture is touched. Without a
    // control epoch only the sharing stops and the gate is not paused.
    if (control_epoch && (*control_epoch < GATE.decision_epoch || *control_epoch > GATE.current.epoch)) return out;
    // Runs with the gate locked, so no other decision can come between the end of the sharing and
    // the pause that belongs to it.
    auto stopped = capture_step();
    if (!stopped) return out;  // a report older than the sharing in force
    if (control_epoch) {
      paused = GATE.change(gate->file, true);
      if (!paused) GATE.current.error = paused.error();
    }
    snapshot = GATE.current;
    if (control_epoch) {
      GATE.publish();
      emit_state(app, snapshot);
    }
    (void)app.emit(kSharingStoppedEvent, *stopped);
  }
  // A pause that could not be saved is mirrored all the same, as it holds in memory. If the change
  // failed before pausing, `snapshot.paused` can be false and there is nothing to mirror.
  if (control_epoch && (paused || snapshot.paused)) out.mirror = snapshot;
  if (!paused)
    out.answer = support::fail(paused.error());
  else
    out.answer = true;
  return out;
}

}  // namespace

support::Result<bool> sharing_stopped(host::App& app, std::optional<std::uint64_t> control_epoch,
                                      const CaptureStep& capture_step) {
  auto decided = decide_stop(app, control_epoch, capture_step);
  // Has to wait until `decide_stop` has released the gate, because `synchronize` locks it again.
  if (decided.mirror) synchronize(app, *decided.mirror);
  return decided.answer;
}

runtime::Task<support::Result<bool>> sharing_stopped_task(std::shared_ptr<host::App> app,
                                                          std::optional<std::uint64_t> control_epoch,
                                                          CaptureStep capture_step) {
  auto deciding = computer_tasks::blocking([&] { return decide_stop(*app, control_epoch, capture_step); });
  auto decided = co_await std::move(deciding);
  if (decided.mirror) {
    auto mirroring = synchronize_task(app, *decided.mirror);
    co_await std::move(mirroring);
  }
  co_return std::move(decided.answer);
}

namespace {

// After a pause was sent to the helper: stops window sharing while the gate is
// still blocked at `epoch`.
void stop_capture_if_blocked(host::App& app, std::uint64_t epoch) {
  std::optional<std::uint64_t> capture_epoch;
  if (auto guard = GATE_LOCK.lock()) {
    // The capture epoch is raised under the gate's lock, so a resume cannot slip in between the
    // test and the raise. `fetch_add` answers the old value: from 3 the counter goes to 4, and 4
    // is what the stop is given.
    if (epoch == GATE.current.epoch && GATE.blocked()) capture_epoch = capture::EPOCH.fetch_add(1) + 1;
  }
  if (!capture_epoch) return;
  computer_tasks::spawn(stop_capture_task(app.shared_from_this(), *capture_epoch, epoch), "computer sharing pause");
}

void start_synchronization(host::App& app, ComputerControlStatus status) {
  // The task is counted as attempting before it first runs, and it holds the application weakly,
  // so a queued task does not keep it alive.
  computer_tasks::spawn(
      [owner = app.weak_from_this(), status, started = std::make_shared<Attempting>()]() mutable {
        return synchronization(owner, status, std::move(started));
      },
      "computer control synchronization");
}

bool blocked_now() {
  // Starts as true, so a poisoned gate is shown to the panels as blocked.
  bool blocked = true;
  if (auto guard = GATE_LOCK.lock()) blocked = GATE.blocked();
  return blocked;
}

}  // namespace

void synchronize(host::App& app, ComputerControlStatus status) {
  // The gate is asked because `status.paused` is false while a resumed gate is reconnecting, and
  // the panels must be blocked then as well.
  synchronize_browser_panels(app, blocked_now(), status.epoch);
  if (status.paused) {
    // Off the runtime the pause reaches a running helper before anything else
    // happens; a task of the runtime cannot wait here and sends it on its own.
    if (runtime::on_runtime_thread()) {
      computer_tasks::spawn(
          [epoch = status.epoch]() -> runtime::Task<void> {
            auto suspending = computer_helper::suspend(epoch);
            (void)co_await std::move(suspending);
          },
          "computer helper suspend");
    } else {
      (void)runtime::block_on(computer_helper::suspend(status.epoch));
    }
    stop_capture_if_blocked(app, status.epoch);
  }
  // Needed for a resume as well as a pause: this task obtains the confirmations and retries them,
  // while the suspend above is only the quick first step.
  start_synchronization(app, status);
}

// Differs from `synchronize` in awaiting the suspend, so that even on the runtime the helper is
// dealt with before the capture is stopped.
runtime::Task<void> synchronize_task(std::shared_ptr<host::App> app, ComputerControlStatus status) {
  synchronize_browser_panels(*app, blocked_now(), status.epoch);
  if (status.paused) {
    // The pause reaches a running helper before anything else happens.
    auto suspending = computer_helper::suspend(status.epoch);
    (void)co_await std::move(suspending);
    stop_capture_if_blocked(*app, status.epoch);
  }
  start_synchronization(*app, status);
}

namespace {
// A failure to stop sharing while `control_epoch` is current becomes the
// decision's error.
void capture_not_stopped(host::App& app, std::uint64_t control_epoch, const std::string& error) {
  ComputerControlStatus snapshot;
  {
    auto guard = GATE_LOCK.lock();
    // A late failure that belongs to an older decision is dropped; otherwise its text would appear
    // on the newer one. Only the error changes here, so the atomics and the file need no update.
    if (!guard || control_epoch != GATE.current.epoch) return;
    GATE.current.error = error;
    snapshot = GATE.current;
  }
  emit_state(app, snapshot);
  emit_sync_error(app, error);
}
}  // namespace

namespace {
// Both pointers stay null until `set_sharing_stop` is called, and stopping the capture does
// nothing until then.
std::atomic<decltype(SharingStop::call)> sharing_stop_call{nullptr};
std::atomic<decltype(SharingStop::task)> sharing_stop_task{nullptr};
}  // namespace

void set_sharing_stop(SharingStop stop) {
  sharing_stop_call.store(stop.call);
  sharing_stop_task.store(stop.task);
}

// `capture_epoch` is what the registered function is told to stop at; `control_epoch` names the
// decision behind it and serves only to attach a failure to the right one.
void stop_capture(host::App& app, std::uint64_t capture_epoch, std::uint64_t control_epoch) {
  const auto stop = sharing_stop_call.load();
  if (!stop) return;
  auto stopped = stop(app, capture_epoch);
  if (!stopped) capture_not_stopped(app, control_epoch, stopped.error());
}

runtime::Task<void> stop_capture_task(std::shared_ptr<host::App> app, std::uint64_t capture_epoch,
                                      std::uint64_t control_epoch) {
  const auto stop = sharing_stop_task.load();
  if (!stop) co_return;
  auto stopping = stop(app, capture_epoch);
  const auto stopped = co_await std::move(stopping);
  if (!stopped) capture_not_stopped(*app, control_epoch, stopped.error());
}

namespace {
std::atomic<PanelSynchronizer> panel_synchronizer{nullptr};
}  // namespace

void set_panel_synchronizer(PanelSynchronizer synchronizer) { panel_synchronizer.store(synchronizer); }

void synchronize_browser_panels(host::App& app, bool blocked, std::uint64_t epoch) {
  // Loaded once for both the test and the call, so a change of the pointer in between has no
  // effect.
  if (const auto synchronizer = panel_synchronizer.load()) synchronizer(app, blocked, epoch);
}

namespace testing {
// True once the tasks are idle and none is attempting, false when the limit runs out. The limit is
// real time, independent of the application's clock.
bool settle(unsigned limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!computer_tasks::wait_idle(static_cast<unsigned>(left.count()))) return false;
    // The idle state is asked again after `attempting` reads zero, as a task may have started
    // since the first wait.
    if (attempting.load() == 0 && computer_tasks::wait_idle(0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
void reset() {
  // A fresh gate has no path, so the next operation reads the file again.
  if (auto guard = GATE_LOCK.lock()) GATE = Gate{};
  EPOCH.store(0);
  AUTHORITY.store(0);
  capture::EPOCH.store(0);
  capture::USER_STOPPED.store(false);
}
}  // namespace testing

}  // namespace computer::control

namespace computer {

// A pause goes straight to the change and names no expected epoch, so it applies whatever the
// gate's epoch is. A resume takes the longer way, with its checks of preferences and session
// first.
runtime::Task<support::Result<control::ComputerControlStatus>> computer_control_update(host::App& app,
                                                                                       std::shared_ptr<host::Webview>,
                                                                                       bool paused) {
  // The job keeps the application alive while it runs.
  auto work = paused ? control::change_task(app.shared_from_this(), true, std::nullopt)
                     : control::resume_task(app.shared_from_this());
  auto job = computer_tasks::answer(std::move(work), "Computer control change did not complete");
  co_return co_await std::move(job);
}

runtime::Task<support::Result<control::ComputerControlStatus>> computer_control_status(host::App& app,
                                                                                       std::shared_ptr<host::Webview>) {
  // Reading the decision waits for nothing but its small file.
  auto job = blocking_step([shared = app.shared_from_this()] { return control::status(*shared); },
                           "Computer control status did not complete");
  co_return co_await std::move(job);
}

namespace {
runtime::Task<support::Status> cancel_task(std::shared_ptr<host::App> app, std::uint64_t epoch) {
  // No pause state is passed, so a cancellation only starts a new epoch and input allowed under
  // the old one fails its check. If `epoch` is no longer current nothing changes, and the answer
  // is still success.
  auto changing = control::change_task(std::move(app), std::nullopt, epoch);
  const auto changed = co_await std::move(changing);
  if (!changed) co_return support::fail(changed.error());
  co_return support::ok();
}
}  // namespace

runtime::Task<support::Status> computer_cancel(host::App& app, std::shared_ptr<host::Webview>,
                                               control::ComputerControlEpoch expected_epoch) {
  auto job = computer_tasks::answer(cancel_task(app.shared_from_this(), expected_epoch.value),
                                    "Computer input cancellation did not complete");
  co_return co_await std::move(job);
}

}  // namespace computer
