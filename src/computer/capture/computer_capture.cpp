/*
 * Shares one window of another application with the page through the helper process, and reports
 * the state of that sharing. A page's request runs from computer_live through live_task to
 * request_task, which takes the request lock and branches to a start, a poll or a stop; the
 * helper's picker and stop reports come back through helper_selected and helper_stopped. EPOCH
 * numbers the captures and SCOPE_VERSION the page's scopes. Work remembers the numbers it began
 * under and compares them again after its awaits, so that an overtaken answer is dropped or
 * refused. TARGET holds the shared window, and its lock is not held across an await.
 */
#include "src/computer/capture/computer_capture.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "src/config/identity.hpp"
#include "support/helper_protocol.hpp"
#include "support/log.hpp"

namespace computer::capture {

// Held to read or write SCOPE. A poisoned lock refuses the request with kScopeChanging in most
// callers, while sync_picker_task takes it as having no owner and so turns the picker off.
license::PoisonMutex SCOPE_LOCK;
Scope SCOPE;
// Numbers the scopes. computer_live raises it by one under SCOPE_LOCK together with the write of
// SCOPE.owner, and a request carries the value it began with. A request begun under 4 is refused
// by check_scope once a page has set a scope again and made it 5, even when the owner is the same.
std::atomic<std::uint64_t> SCOPE_VERSION{0};
license::PoisonMutex TARGET_LOCK;
// The shared window, empty when nothing is shared. A start fills it through replace_target; it is
// emptied by a stop, by access or recording permission being lost, and by a poll that finds the
// capture no longer running. A locked desktop leaves it filled.
std::optional<desktop::CaptureTarget> TARGET;

namespace {

using Json = nlohmann::json;
constexpr std::string_view kCaptureLogTarget = "orvella::computer_capture";
constexpr std::string_view kCaptureAction = support::helper_protocol::kCaptureRequest.name;

// OWNER: the application, held weakly so that sharing never keeps it alive.
std::mutex capture_owner_mutex;
std::weak_ptr<host::App> capture_owner_app;
// Kept apart from the weak pointer, because an expired pointer looks the same as one never set,
// and initialize must not start a second refresh loop after the application is gone.
bool capture_owner_set = false;
// Raised by testing::reset: a refresh loop of an older value ends.
std::atomic<std::uint64_t> capture_loop_generation{0};

std::optional<std::uint64_t> unsigned_of(const Json& value) {
  return support::helper_protocol::written_unsigned(value);
}

// A request to the capture as its payload.
Json capture_request(support::helper_protocol::CaptureTargetRequest request) {
  return support::helper_protocol::payload_of(support::helper_protocol::CaptureRequest{std::move(request)});
}

// A request that names no window: every other member null.
Json capture_request(std::string action, std::uint64_t capture_epoch) {
  return capture_request({.action = std::move(action),
                          .window_id = std::nullopt,
                          .bundle_id = std::nullopt,
                          .expected_epoch = std::nullopt,
                          .expected_pid = std::nullopt,
                          .capture_epoch = capture_epoch,
                          .owner = std::nullopt,
                          .scope_revision = std::nullopt});
}

// The readers of the helper's answers: none for a value of another kind.
// A member that may be absent or null reads into `out` as empty then; false
// when it is present but unreadable.
template <class T, class Read>
bool optional_member(const Json& object, const char* key, Read read, std::optional<T>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    out.reset();
    return true;
  }
  // An unreadable value leaves `out` as it was, so a caller must look at the answer before using
  // it.
  auto value = read(*found);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// Absent, null and non-boolean members all give none here, unlike in optional_member, so
// read_status refuses an answer that lacks one of its flags.
std::optional<bool> bool_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

template <class E>
std::optional<E> enum_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return support::json::enum_from_name<E>(value.get_ref<const std::string&>());
}

std::optional<std::string> live_text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// A number above 32 bits is refused, not cut down: 4294967296 would become 0 in the cast and pass
// for a different number.
std::optional<std::uint32_t> u32_of(const Json& value) {
  const auto number = unsigned_of(value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<ComputerApplication> application_of(const Json& value) {
  auto application = support::json::read<ComputerApplication>(value);
  if (!application) return std::nullopt;
  return std::move(*application);
}

// The facilities' clock comes first, so the refresh loop waits on the same clock as the rest of
// the application whenever one is provided there.
std::shared_ptr<support::Clock> capture_clock(host::App& app) {
  if (auto facilities = app.try_state<platform::Facilities>(); facilities && facilities->clock)
    return facilities->clock;
  return support::Clock::system();
}

void emit_status(host::App& app, std::string_view event, const ComputerLiveStatus& status) {
  (void)app.emit(event, support::json::OrderedJson(status));
}

bool sharing_screen_granted(host::App& app) { return desktop::permissions(app).screen_recording; }

// Raises EPOCH to `value` when it is higher; answers the value before.
std::uint64_t raise_epoch(std::uint64_t value) {
  // A failed exchange loads the current value into `old`, and the loop condition looks at it
  // again. With EPOCH at 7, a value of 9 is stored and 7 returned; a value of 5 changes nothing
  // and 7 is returned, by which capture_step knows that the report is old.
  auto old = EPOCH.load();
  while (old < value && !EPOCH.compare_exchange_weak(old, value)) {
  }
  return old;
}

// Hands out a copy so that callers can go on to await without holding SCOPE_LOCK. The copy goes
// stale across an await and has to be taken again afterwards.
support::Result<Scope> scope_copy() {
  auto held = SCOPE_LOCK.lock();
  if (!held) return support::fail(kScopeChanging);
  return SCOPE;
}

// A stop by the user outranks whatever other reason the caller found, including no reason.
std::optional<ComputerLivePauseReason> user_or(std::optional<ComputerLivePauseReason> otherwise) {
  return USER_STOPPED.load() ? std::optional(ComputerLivePauseReason::user) : otherwise;
}

// The helper's answer to a request made under `capture_epoch`, as the caller
// sees it: an answer overtaken by a newer capture epoch is a stop by the user.
support::Result<ComputerLiveStatus> answer_of(const Json& reply, std::uint64_t capture_epoch) {
  // Compared before the answer is read, so an answer that is both overtaken and unreadable counts
  // as a stop, not as kInvalidState. For a request made under 7 with EPOCH at 8 when the reply
  // comes, the caller gets a stopped status that carries 8.
  if (EPOCH.load() != capture_epoch) return stopped(EPOCH.load(), ComputerLivePauseReason::user);
  auto status = read_status(reply);
  if (!status) return support::fail(std::string(kInvalidState));
  // The epoch the helper may have written is replaced by the one the request was made under, which
  // the line above has just found to be current.
  status->epoch = capture_epoch;
  return status;
}

// A poll while no window is shared. A running helper is asked for its
// "summary"; none is started only to say that nothing is shared: the answer is
// then the one a helper just started would give, whose capture the decision it
// is given first has invalidated: stopped, for want of Computer Use.
runtime::Task<support::Result<ComputerLiveStatus>> poll_unshared() {
  const auto capture_epoch = EPOCH.load();
  const auto control_epoch = control::EPOCH.load();
  const auto payload = capture_request("summary", capture_epoch);
  auto asking = computer_helper::request_unless_idle(std::string(kCaptureAction), payload, control_epoch);
  auto reply = co_await std::move(asking);
  if (!reply) co_return support::fail(reply.error());
  // The literal below has the five members read_status insists on (active, starting, recoverable,
  // revision and phase), so it passes through the same reader and the same epoch comparison as a
  // real answer.
  if (!*reply) {
    *reply = Json{{"active", false},      {"starting", false}, {"phase", "stopped"}, {"pauseReason", "unavailable"},
                  {"recoverable", false}, {"revision", 0},     {"image", nullptr},   {"error", nullptr}};
  }
  co_return answer_of(**reply, capture_epoch);
}

// Sharing requests are handled one at a time: a request holds REQUESTS across
// its awaits of the helper (TARGET_LOCK is held only to read or write TARGET).
runtime::Mutex& requests() {
  // Created on first use and not deleted, so a task that still holds or awaits the lock while the
  // process exits does not meet a destroyed mutex.
  static runtime::Mutex* const instance = new runtime::Mutex;
  return *instance;
}

// A copy of the shared window; kTargetBusy for a poisoned lock.
support::Result<std::optional<desktop::CaptureTarget>> target_copy() {
  auto held = TARGET_LOCK.lock();
  if (!held) return support::fail(std::string(kTargetBusy));
  return TARGET;
}

// A poisoned lock comes back as a failure, and callers end their request on it: going on would
// leave a window recorded that they believe forgotten.
support::Status set_target(std::optional<desktop::CaptureTarget> target) {
  auto held = TARGET_LOCK.lock();
  if (!held) return support::fail(std::string(kTargetBusy));
  TARGET = std::move(target);
  return support::ok();
}

// The stop sent to a running helper, as `bridge` reads its answer; without a
// helper there is no capture, and the answer is a stop by the user.
runtime::Task<support::Result<ComputerLiveStatus>> stop_running() {
  const auto capture_epoch = EPOCH.load();
  const auto payload = capture_request("stop", capture_epoch);
  auto asking =
      computer_helper::request_if_running(std::string(kCaptureAction), payload, control::EPOCH.load());
  const auto reply = co_await std::move(asking);
  if (!reply) co_return support::fail(reply.error());
  // EPOCH is read anew for the status, so an overtaken stop answers with the newer number and not
  // with the one it was sent under.
  if (!*reply || EPOCH.load() != capture_epoch) co_return stopped(EPOCH.load(), ComputerLivePauseReason::user);
  auto status = read_status(**reply);
  if (!status) co_return support::fail(std::string(kInvalidState));
  status->epoch = capture_epoch;
  co_return status;
}

// Whether the application of `target` may still be shared: the preferences
// allow it and the screen may be recorded (blocking: a file and the desktop).
bool still_allowed(host::App& app, const desktop::CaptureTarget& target) {
  auto root = storage_root(app);
  // Preferences that cannot be located count as no access, so inspect_for_app reports a missing
  // permission instead of an error.
  if (!root) return false;
  return access(*root / std::string(kPreferencesFile), identity::app_identifier, target.application.bundle_id,
                AccessFeature::Appshots)
             .has_value() &&
         sharing_screen_granted(app);
}

// The inspect path: reads the target once, never starts a helper.
runtime::Task<support::Result<ComputerLiveStatus>> inspect_for_app(std::shared_ptr<host::App> app) {
  // This path does not take the request lock, so a start or a stop may run beside it. It therefore
  // writes no shared state and remembers the epoch before anything else, to compare it once the
  // helper has answered.
  const auto e0 = EPOCH.load();
  const auto copied = target_copy();
  if (!copied) co_return support::fail(copied.error());
  const auto target = *copied;
  if (!target) co_return stopped(e0, user_or(std::nullopt));
  struct Checked {
    support::Result<control::ComputerControlStatus> control;
    bool allowed = false;
  };
  auto checking = computer_tasks::blocking([&] {
    return Checked{control::status(*app), still_allowed(*app, *target)};
  });
  const auto checked = co_await std::move(checking);
  if (!checked.control) co_return support::fail(checked.control.error());
  const auto control = *checked.control;
  // Paused control is reported before missing access: when both hold, the page sees a stop by the
  // user.
  if (control.paused) co_return stopped(e0, ComputerLivePauseReason::user);
  if (!checked.allowed) co_return stopped(e0, ComputerLivePauseReason::permission);
  auto asking = computer_helper::inspect_capture(e0, control.epoch);
  const auto answer = co_await std::move(asking);
  if (!answer) co_return support::fail(answer.error());
  if (!*answer) co_return stopped(e0, user_or(ComputerLivePauseReason::unavailable));
  // Either number having moved means the answer describes a capture or a control state that is
  // over. The status then carries the current epoch and no image.
  if (EPOCH.load() != e0 || control::EPOCH.load() != control.epoch)
    co_return stopped(EPOCH.load(), user_or(ComputerLivePauseReason::unavailable));
  auto status = read_status(**answer);
  if (!status) co_return support::fail(std::string(kInvalidState));
  status->epoch = e0;
  // The window named to the page is the one copied from TARGET at the start, whatever the helper
  // put into these members.
  status->application = target->application;
  status->window_id = target->window;
  // Access and the desktop are looked at after the helper's answer as well, because they may have
  // changed during the await; inspected then removes a picture that may no longer be shown.
  auto looking = computer_tasks::blocking([&] {
    return std::pair{still_allowed(*app, *target), desktop::desktop_session(*app)};
  });
  const auto [granted, session] = co_await std::move(looking);
  co_return inspected(std::move(*status), granted, session);
}

// The status path, REQUESTS held by the caller and a target shared.
runtime::Task<support::Result<ComputerLiveStatus>> poll_target(std::shared_ptr<host::App> app, std::string action,
                                                               std::filesystem::path file,
                                                               desktop::CaptureTarget target) {
  struct Looked {
    bool allowed = false;
    ComputerDesktopSession session = ComputerDesktopSession::unavailable;
  };
  auto looking = computer_tasks::blocking([&] {
    Looked looked;
    looked.allowed =
        access(file, identity::app_identifier, target.application.bundle_id, AccessFeature::Appshots).has_value() &&
        sharing_screen_granted(*app);
    // The session is only asked for when access holds; otherwise it keeps its default, which the
    // refusal below does not read.
    if (looked.allowed) looked.session = desktop::desktop_session(*app);
    return looked;
  });
  const auto looked = co_await std::move(looking);
  if (!looked.allowed) {
    // The window is forgotten before the helper is told, so that a helper that fails to answer
    // cannot leave it recorded as shared.
    if (auto reset = set_target(std::nullopt); !reset) co_return support::fail(reset.error());
    auto withdrawing = bridge_task("permission");
    co_return co_await std::move(withdrawing);
  }
  // A "summary", from the refresh loop or from an overtaken stop, keeps to the summary form of
  // both requests below; any other action that reaches this point uses "status" or "pause".
  const bool summary = action == "summary";
  ComputerLiveStatus status;
  if (looked.session == ComputerDesktopSession::active) {
    auto polling = bridge_task(summary ? "summary" : "status");
    auto polled = co_await std::move(polling);
    if (!polled) co_return support::fail(polled.error());
    status = std::move(*polled);
    // A capture that has ended is forgotten here, and the next poll goes to poll_unshared. This
    // one answer still names the window that was shared.
    if (!status.running())
      if (auto reset = set_target(std::nullopt); !reset) co_return support::fail(reset.error());
  } else {
    // TARGET is kept while the desktop is locked or unavailable, so the first poll after the
    // session is active again asks about the same window without a new start.
    auto pausing = bridge_task(summary ? "summary-pause" : "pause");
    auto paused = co_await std::move(pausing);
    if (!paused) co_return support::fail(paused.error());
    status = std::move(*paused);
    // Only a locked session replaces the helper's own reason; for other sessions that reason
    // stands.
    if (looked.session == ComputerDesktopSession::locked) status.pause_reason = ComputerLivePauseReason::locked;
  }
  status.application = target.application;
  status.window_id = target.window;
  co_return status;
}

// What a start checks before and after the desktop's look for the window:
// the scope, the user's stop of a follow, the capture epoch, the control
// ticket and the preferences' access.
struct StartChecks {
  // Without an owner the scope comparison is skipped altogether, and `revision` is then not looked
  // at.
  std::optional<std::string> owner;
  std::uint64_t revision = 0;
  bool follow = false;
  std::optional<std::uint64_t> expected;
  std::filesystem::path file;
  std::string bundle_id;

  // Holds only until accept_start has run: that raises EPOCH past `expected`, after which this
  // check refuses. Later steps of the start have to check the ticket alone. The access decision
  // comes last, since it needs the preferences' file while the others compare values in memory or
  // ask the ticket.
  support::Status operator()(const control::Ticket& ticket) const {
    if (owner) TRY_STATUS(check_scope(owner, revision));
    if (follow && USER_STOPPED.load()) return support::fail(std::string(kUserStopped));
    if (!expected || *expected != EPOCH.load()) return support::fail(std::string(kWaitedStopped));
    TRY_STATUS(ticket.check());
    return access(file, identity::app_identifier, bundle_id, AccessFeature::Appshots);
  }
};

// The blocking part of a start, up to the window found and the capture epoch
// moved on: the preferences' generation it was decided under, the ticket, the
// window, and the action gate held.
struct Prepared {
  std::uint64_t generation = 0;
  control::Ticket ticket;
  desktop::CaptureTarget target;
  // Moved out of the blocking step so that ACTION stays held while the helper starts and the
  // window is recorded; it is released when start_target ends and drops its Prepared.
  ActionGate::Guard action;
};

// The start path, REQUESTS held by the caller.
runtime::Task<support::Result<ComputerLiveStatus>> start_target(
    std::shared_ptr<host::App> app, std::string action, std::optional<std::string> bundle_id,
    std::optional<std::uint32_t> window, std::optional<std::uint64_t> expected,
    std::optional<PickerSelection> selection, std::optional<std::uint64_t>* accepted, std::optional<std::string> owner,
    std::uint64_t revision, std::filesystem::path file) {
  if (!bundle_id) {
    // The ticket is still checked first, as a start always does.
    auto ticketing = computer_tasks::blocking([&] { return control::Ticket::expected(*app, std::nullopt); });
    const auto ticket = co_await std::move(ticketing);
    if (!ticket) co_return support::fail(ticket.error());
    co_return support::fail(std::string(kNoApplication));
  }
  const StartChecks valid{owner, revision, action == "follow", expected, file, *bundle_id};
  auto preparing = computer_tasks::blocking([&] {
    std::uint64_t generation = 0;
    {
      // The generation is taken before access is decided. A save at any time after this shows as a
      // different number in the recording step; taken after the check, a save between the two
      // would go unnoticed. The lock is let go at once, as the look for the window may take a
      // while.
      auto preferences = PREFERENCES.lock();
      if (!preferences) return support::Result<Prepared>(support::fail(std::string(kSettingsBusy)));
      generation = PREFERENCES_GENERATION.load();
    }
    auto ticket = control::Ticket::expected(*app, std::nullopt);
    if (!ticket) return support::Result<Prepared>(support::fail(ticket.error()));
    const auto check = [&] { return valid(*ticket); };
    if (auto checked = check(); !checked) return support::Result<Prepared>(support::fail(checked.error()));
    if (!sharing_screen_granted(*app))
      return support::Result<Prepared>(support::fail(std::string(kNeedScreenRecording)));
    // Only tried: while another action holds the gate the start is refused with kActionBusy, and
    // does not wait with the request lock held.
    auto held = ACTION.try_lock();
    if (!held) return support::Result<Prepared>(support::fail(std::string(kActionBusy)));
    // The check is handed in for use during the look for the window, and is made once more
    // afterwards because the scope, the epoch or the preferences may have changed by then.
    auto target = desktop::capture_target(*app, *bundle_id, window, check);
    if (!target) return support::Result<Prepared>(support::fail(target.error()));
    if (auto checked = check(); !checked) return support::Result<Prepared>(support::fail(checked.error()));
    {
      // From here the start counts: EPOCH moves from `expected` to `expected` + 1. A failure
      // before this line leaves the number alone, so the page may try again with the epoch it has;
      // a later failure has used it up.
      auto started = accept_start(*expected, *ticket);
      if (!started) return support::Result<Prepared>(support::fail(started.error()));
      // the gate is released at once
    }
    // Only the ticket is checked now. The full check would refuse, since EPOCH no longer equals
    // `expected`.
    if (auto checked = ticket->check(); !checked) return support::Result<Prepared>(support::fail(checked.error()));
    return support::Result<Prepared>(Prepared{generation, *ticket, std::move(*target), std::move(*held)});
  });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return support::fail(prepared.error());
  // Cannot overflow, as accept_start has refused the largest value.
  const auto next = *expected + 1;
  // Told to the caller before the helper is asked, so that a failure from here on can be reported
  // under the new epoch.
  if (accepted) *accepted = next;
  const auto target = prepared->target;
  // The helper gets "start" for a window chosen in its picker, and the process id of the selection
  // goes with it. The control epoch is the ticket's own, not the current one, so the request stays
  // tied to the control state it was approved under.
  auto starting = bridge_selected_task(action == "picked" ? "start" : action, target.window, bundle_id, next,
                                       selection ? std::optional(selection->pid) : std::nullopt,
                                       prepared->ticket.epoch(), owner, revision);
  auto started = co_await std::move(starting);
  if (!started) co_return support::fail(started.error());
  // A narrowing of access saved while the helper started never loses to this
  // start: the preferences are held while the access is checked again (when
  // they were saved meanwhile) and the window recorded, and a start that a
  // save narrowed is withdrawn and refused. A save after that finds the
  // window shared, and the next status poll withdraws it.
  struct Recorded {
    support::Status access = support::ok();
    // Begins as the failure for a poisoned TARGET_LOCK, so the step below only has to overwrite it
    // when the lock was taken.
    support::Result<ComputerLiveStatus> status = support::fail(std::string(kTargetBusy));
  };
  auto recording = computer_tasks::blocking([&] {
    Recorded out;
    auto preferences = PREFERENCES.lock();
    if (!preferences) {
      out.access = support::fail(std::string(kSettingsBusy));
      return out;
    }
    // An unchanged generation means that the decision made while preparing still stands, and the
    // file is not read again.
    if (PREFERENCES_GENERATION.load() != prepared->generation)
      out.access = access(valid.file, identity::app_identifier, valid.bundle_id, AccessFeature::Appshots);
    if (!out.access) return out;
    // TARGET_LOCK is taken inside PREFERENCES here. Code that needs both has to keep this order,
    // or two threads could each wait for the other.
    if (auto held = TARGET_LOCK.lock())
      out.status = replace_target(TARGET, target.application, target.window, std::move(*started));
    return out;
  });
  auto recorded = co_await std::move(recording);
  // The helper is already capturing at this point, so refusing the caller is not enough: the
  // window is forgotten and the helper told "permission". Its answer is dropped, and the caller
  // gets the reason for the refusal.
  if (!recorded.access) {
    if (auto reset = set_target(std::nullopt); !reset) co_return support::fail(reset.error());
    auto withdrawing = bridge_task("permission");
    (void)co_await std::move(withdrawing);
    co_return support::fail(recorded.access.error());
  }
  if (!recorded.status) co_return support::fail(recorded.status.error());
  started = std::move(recorded.status);
  if (started->running()) {
    auto scope = SCOPE_LOCK.lock();
    if (!scope) co_return support::fail(kScopeChanging);
    // Records which scope the capture belongs to. Scope::present shows the capture only to this
    // owner, and live_task lets only this owner poll or stop it.
    SCOPE.capture_owner = owner;
    started->owner = SCOPE.capture_owner;
    // "start" and "picked" lift an earlier stop by the user. A follow does not: it was refused if
    // the stop came before its checks, and a stop raised since then has to survive it.
    if (action != "follow") USER_STOPPED.store(false);
  }
  co_return started;
}

// One pass of the refresh loop.
runtime::Task<void> refresh_pass(std::shared_ptr<host::App> app) {
  // Sent on each pass, so a change of preferences, permission or session reaches the picker by the
  // next pass even when no page asks for anything.
  auto configuring = sync_picker_task(app, true);
  co_await std::move(configuring);
  const auto target = target_copy();
  if (!target || !*target) co_return;
  // Goes through request_task like a page's poll, so that lost access or a locked desktop is
  // noticed and acted on while no page is polling.
  auto renewing =
      request_task(app, "summary", std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, std::nullopt, 0);
  (void)co_await std::move(renewing);
}

// Takes a weak pointer and turns it into a strong one for the length of a pass. The loop ends when
// the application is gone, at shutdown, or when testing::reset has raised the generation.
runtime::Task<void> refresh_loop(std::weak_ptr<host::App> owner, std::uint64_t generation) {
  std::shared_ptr<support::Clock> clock;
  for (;;) {
    if (generation != capture_loop_generation.load() || computer_helper::SHUTTING_DOWN.load()) co_return;
    auto app = owner.lock();
    if (!app) co_return;
    if (!clock) clock = capture_clock(*app);
    // A pass that fails inside is ignored; the next one comes 2 s later. A
    // cancellation (the exit's stop) ends the loop.
    try {
      auto pass = refresh_pass(app);
      co_await std::move(pass);
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
      support::log::error(kCaptureLogTarget, "Computer Use work failed", {{"error", error.what()}});
    } catch (const std::exception& error) {
      support::log::error(kCaptureLogTarget, "Computer Use work failed", {{"error", error.what()}});
    }
    // Counted from the end of the pass, so a slow pass delays the next one and two passes of a
    // loop do not overlap.
    const auto next = clock->now() + kRefreshPeriod;
    // Released before the wait; held through it, the loop would keep the application alive.
    app.reset();
    computer_tasks::Resting resting;
    co_await runtime::sleep_until(clock, next);
  }
}

}  // namespace

// Null before initialize, after testing::reset and once the application is gone, so callers have
// to test it. The strong pointer they get keeps the application alive while they use it.
std::shared_ptr<host::App> OWNER() {
  std::lock_guard lock(capture_owner_mutex);
  return capture_owner_app.lock();
}

// Serves to hide a capture as well as to report a stop: the status is built fresh, so no image,
// window or application of an earlier one is carried over.
ComputerLiveStatus stopped(std::uint64_t epoch, std::optional<ComputerLivePauseReason> reason) {
  ComputerLiveStatus status;
  status.epoch = epoch;
  status.phase = ComputerLivePhase::stopped;
  status.pause_reason = reason;
  return status;
}

// All or nothing: one required member missing, or one member of a wrong kind, refuses the whole
// answer with kInvalidState, and no half-filled status leaves this function. Unknown members are
// ignored.
support::Result<ComputerLiveStatus> read_status(const Json& result) {
  const auto unreadable = [] { return support::fail(std::string(kInvalidState)); };
  if (!result.is_object()) return unreadable();
  const auto active = bool_member(result, "active");
  const auto starting = bool_member(result, "starting");
  const auto recoverable = bool_member(result, "recoverable");
  const auto revision = result.find("revision");
  const auto phase = result.find("phase");
  if (!active || !starting || !recoverable || revision == result.end() || phase == result.end()) return unreadable();
  const auto revision_value = u32_of(*revision);
  const auto phase_value = enum_of<ComputerLivePhase>(*phase);
  if (!revision_value || !phase_value) return unreadable();
  ComputerLiveStatus status;
  status.active = *active;
  status.starting = *starting;
  status.recoverable = *recoverable;
  status.revision = *revision_value;
  status.phase = *phase_value;
  std::optional<std::uint64_t> epoch;
  if (!optional_member(result, "owner", live_text_of, status.owner) ||
      !optional_member(result, "epoch", unsigned_of, epoch) ||
      !optional_member(result, "windowId", u32_of, status.window_id) ||
      !optional_member(result, "image", live_text_of, status.image) ||
      !optional_member(result, "error", live_text_of, status.error) ||
      !optional_member(result, "application", application_of, status.application) ||
      !optional_member(result, "pauseReason", enum_of<ComputerLivePauseReason>, status.pause_reason))
    return unreadable();
  // A missing epoch reads as 0. The callers here (answer_of, stop_running and inspect_for_app)
  // overwrite it with the epoch they asked under.
  status.epoch = epoch.value_or(0);
  return status;
}

// Decides what one caller may see. A stop by the user hides the capture from everyone and gives
// that reason; otherwise the status passes whole only to a caller that both owns the current scope
// and started the capture. If "a" started it and the scope is now "b", then "b" sees a stopped
// status without a reason. The epoch survives in each case.
ComputerLiveStatus Scope::present(ComputerLiveStatus status, const std::optional<std::string>& caller,
                                  bool user_stopped) const {
  if (user_stopped) {
    status = stopped(status.epoch, ComputerLivePauseReason::user);
  } else if (!(caller && caller == this->owner && caller == capture_owner)) {
    status = stopped(status.epoch, std::nullopt);
  }
  status.owner = caller;
  return status;
}

// The limit is inclusive and counts bytes, not characters; an embedded zero byte is refused.
bool valid_owner(const std::string& owner) {
  return !owner.empty() && owner.size() <= kOwnerLimit && owner.find('\0') == std::string::npos;
}

// Owner and number are compared under one lock, as a pair. The number catches a request that
// outlived its scope; the owner catches one that began under the current number but names a
// different owner.
support::Status check_scope(const std::optional<std::string>& owner, std::uint64_t revision) {
  auto held = SCOPE_LOCK.lock();
  if (!held) return support::fail(kScopeChanging);
  if (revision != SCOPE_VERSION.load() || owner != SCOPE.owner) return support::fail(kScopeChanged);
  return support::ok();
}

// Runs `work` only for the current scope, and answers `empty`, not an error, for a scope that is
// over. SCOPE_LOCK is released before `work`, so the scope may still change while it runs. A stop
// by the user counts only when `visible` is set.
support::Result<nlohmann::json> preview_in_scope(const std::optional<std::string>& owner, std::uint64_t revision,
                                                 bool visible,
                                                 const std::function<support::Result<nlohmann::json>()>& work,
                                                 nlohmann::json empty) {
  {
    auto held = SCOPE_LOCK.lock();
    if (!held) return support::fail(kScopeChanging);
    // The owner has to be present, not merely equal: with no scope set, two empty owners would
    // compare equal.
    const bool in_scope =
        owner && owner == SCOPE.owner && SCOPE_VERSION.load() == revision && !(visible && USER_STOPPED.load());
    if (!in_scope) return empty;
  }
  return work();
}

support::Status PickerSelection::validate(std::uint64_t current) const {
  if (!valid_owner(owner)) return support::fail(std::string(kInvalidOwner));
  // Equality, not an order: an accepted start raises the epoch, so a second choice made from the
  // same picker state is refused as stale.
  if (epoch != current) return support::fail(std::string(kSelectionStale));
  if (window_id == 0 || pid <= 0 || !policy::identifier(bundle_id)) return support::fail(std::string(kChooseOneWindow));
  return support::ok();
}

namespace {
// Whether `payload` is an object with exactly the members `keys`.
bool has_exactly_members(const Json& payload, std::initializer_list<const char*> keys) {
  // Equal size together with each key being present means the same set of members, since an object
  // holds a key once. `keys` must therefore not repeat a name.
  if (!payload.is_object() || payload.size() != keys.size()) return false;
  for (const char* key : keys)
    if (!payload.contains(key)) return false;
  return true;
}
}  // namespace

std::optional<PickerSelection> read_selection(const Json& payload) {
  // Has to come before the lookups below: on a constant object, operator[] with a missing key is
  // undefined behaviour.
  if (!has_exactly_members(payload, {"epoch", "owner", "scopeRevision", "windowId", "pid", "bundleId"}))
    return std::nullopt;
  const auto epoch = unsigned_of(payload["epoch"]);
  const auto revision = unsigned_of(payload["scopeRevision"]);
  if (!epoch || !revision) return std::nullopt;
  auto owner = live_text_of(payload["owner"]);
  auto bundle_id = live_text_of(payload["bundleId"]);
  const auto window_id = u32_of(payload["windowId"]);
  if (!owner || !bundle_id || !window_id) return std::nullopt;
  const auto& pid = payload["pid"];
  if (!pid.is_number_integer()) return std::nullopt;
  // An unsigned value beyond the signed range changes its meaning here: 18446744073709551615
  // becomes -1 and would pass the signed range test. The unsigned form is therefore compared
  // first. Negative numbers do pass this reader, and PickerSelection::validate refuses them.
  const auto value = pid.get<std::int64_t>();
  if (pid.is_number_unsigned() && pid.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  PickerSelection selection;
  selection.epoch = *epoch;
  selection.scope_revision = *revision;
  selection.owner = std::move(*owner);
  selection.bundle_id = std::move(*bundle_id);
  selection.window_id = *window_id;
  selection.pid = static_cast<std::int32_t>(value);
  return selection;
}

// Four exact members, one of them "message", against the six of a selection: no payload can be
// read as both, so helper_selected may try the two readers in turn.
std::optional<PickerError> read_picker_error(const Json& payload) {
  if (!has_exactly_members(payload, {"epoch", "owner", "scopeRevision", "message"})) return std::nullopt;
  const auto epoch = unsigned_of(payload["epoch"]);
  const auto revision = unsigned_of(payload["scopeRevision"]);
  if (!epoch || !revision) return std::nullopt;
  auto owner = live_text_of(payload["owner"]);
  auto message = live_text_of(payload["message"]);
  if (!owner || !message) return std::nullopt;
  PickerError error;
  error.epoch = *epoch;
  error.scope_revision = *revision;
  error.owner = std::move(*owner);
  error.message = std::move(*message);
  return error;
}

runtime::Task<support::Result<ComputerLiveStatus>> request_task(
    std::shared_ptr<host::App> app, std::string action, std::optional<std::string> bundle_id,
    std::optional<std::uint32_t> window, std::optional<std::uint64_t> expected,
    std::optional<PickerSelection> selection, std::optional<std::uint64_t>* accepted, std::optional<std::string> owner,
    std::uint64_t revision) {
  // Leaves before the request lock is taken, so a page can inspect while a start is still waiting
  // for the helper.
  if (action == "inspect") {
    auto inspecting = inspect_for_app(app);
    co_return co_await std::move(inspecting);
  }
  // A stop neither starts the refresh loop nor a helper: without a helper
  // nothing is captured. The picker of a running one learns the new capture
  // epoch first.
  if (action == "stop") {
    // sync_picker_task takes the request lock itself, so it has to finish before this function
    // takes the same lock below.
    auto configuring = sync_picker_task(app, false);
    co_await std::move(configuring);
  } else {
    initialize(*app);
  }
  auto locking = requests().lock();
  // Held to the end of the request, across the helper's answers. This is what keeps a poll from
  // clearing the window that a start is about to record.
  const auto held = co_await std::move(locking);
  if (auto poisoned = target_copy(); !poisoned) co_return support::fail(poisoned.error());
  const bool start = action == "start" || action == "follow" || action == "picked";
  // Looked at after the wait for the lock. Of two starts sent with 7, the first raises EPOCH to 8
  // and the second, having waited behind it, is refused here before any window is looked for.
  if (start && (!expected || *expected != EPOCH.load())) co_return support::fail(std::string(kWaitedStopped));
  if (action == "stop") {
    // A newer stop or start happened: the stop only polls.
    if (expected && *expected != EPOCH.load()) {
      action = "summary";
    } else {
      // Forgotten before the helper is asked to stop, so that an error from the helper does not
      // leave the window recorded.
      if (auto reset = set_target(std::nullopt); !reset) co_return support::fail(reset.error());
      auto stopping = stop_running();
      co_return co_await std::move(stopping);
    }
  }
  const auto target = target_copy();
  if (!target) co_return support::fail(target.error());
  // With nothing shared, "status" and "summary" alike end up as a summary, and neither preferences
  // nor desktop are read.
  if (!start && !*target) {
    auto polling = poll_unshared();
    co_return co_await std::move(polling);
  }
  const auto root = storage_root(*app);
  if (!root) co_return support::fail(root.error());
  auto file = *root / std::string(kPreferencesFile);
  if (!start) {
    auto polling = poll_target(app, action, std::move(file), **target);
    co_return co_await std::move(polling);
  }
  auto starting = start_target(app, action, std::move(bundle_id), window, expected, std::move(selection), accepted,
                               std::move(owner), revision, std::move(file));
  co_return co_await std::move(starting);
}

support::Result<ComputerLiveStatus> request_selected(
    host::App& app, std::string_view action, std::optional<std::string> bundle_id, std::optional<std::uint32_t> window,
    std::optional<std::uint64_t> expected, const std::optional<PickerSelection>& selection,
    std::optional<std::uint64_t>* accepted, const std::optional<std::string>& owner, std::uint64_t revision) {
  return computer_tasks::block_on(request_task(app.shared_from_this(), std::string(action), std::move(bundle_id),
                                               window, expected, selection, accepted, owner, revision),
                                  kIncomplete);
}

runtime::Task<support::Result<ComputerLiveStatus>> bridge_selected_task(
    std::string action, std::optional<std::uint32_t> window, std::optional<std::string> bundle_id,
    std::optional<std::uint64_t> expected, std::optional<std::int32_t> pid, std::optional<std::uint64_t> control_epoch,
    std::optional<std::string> owner, std::uint64_t revision) {
  // For a start this is the epoch after acceptance, not the one the page sent: the page sent 7,
  // the request carries 8, and answer_of takes the reply only while EPOCH is still 8. Requests
  // that name no epoch go out under the current one.
  const auto capture_epoch = expected.value_or(EPOCH.load());
  // A revision means something only beside an owner, so without one it is sent as null and not as
  // the 0 that such callers pass.
  const auto payload = capture_request({.action = std::move(action),
                                        .window_id = window,
                                        .bundle_id = std::move(bundle_id),
                                        .expected_epoch = expected,
                                        .expected_pid = pid,
                                        .capture_epoch = capture_epoch,
                                        .owner = owner,
                                        .scope_revision = owner ? std::optional<std::uint64_t>(revision) : std::nullopt});
  auto asking = computer_helper::request(std::string(kCaptureAction), payload,
                                         control_epoch.value_or(control::EPOCH.load()));
  const auto reply = co_await std::move(asking);
  if (!reply) co_return support::fail(reply.error());
  co_return answer_of(*reply, capture_epoch);
}

runtime::Task<support::Result<ComputerLiveStatus>> bridge_task(std::string action) {
  return bridge_selected_task(std::move(action), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, 0);
}

support::Result<ComputerLiveStatus> bridge_selected(std::string_view action, std::optional<std::uint32_t> window,
                                                    const std::optional<std::string>& bundle_id,
                                                    std::optional<std::uint64_t> expected,
                                                    std::optional<std::int32_t> pid,
                                                    std::optional<std::uint64_t> control_epoch,
                                                    const std::optional<std::string>& owner, std::uint64_t revision) {
  return computer_tasks::block_on(
      bridge_selected_task(std::string(action), window, bundle_id, expected, pid, control_epoch, owner, revision),
      kIncomplete);
}

support::Result<ComputerLiveStatus> bridge(std::string_view action) {
  return computer_tasks::block_on(bridge_task(std::string(action)), kIncomplete);
}

// The caller holds the lock that guards `slot`. A status with an error leaves the slot as it was;
// a stopped one empties it; any other phase, paused included, records the window. The status names
// the window even when it was stopped.
support::Result<ComputerLiveStatus> replace_target(std::optional<desktop::CaptureTarget>& slot,
                                                   const ComputerApplication& application, std::uint32_t window,
                                                   ComputerLiveStatus status) {
  if (status.error) return support::fail(*status.error);
  if (status.phase != ComputerLivePhase::stopped) {
    slot = desktop::CaptureTarget{application, window};
  } else {
    slot.reset();
  }
  status.application = application;
  status.window_id = window;
  return status;
}

// Works on the status alone and leaves TARGET as it is. Missing permission replaces the whole
// status. A running capture on a locked desktop becomes paused and recoverable without its image;
// one that is not running passes unchanged.
ComputerLiveStatus inspected(ComputerLiveStatus status, bool granted, ComputerDesktopSession session) {
  if (!granted) return stopped(status.epoch, ComputerLivePauseReason::permission);
  if (session != ComputerDesktopSession::active && status.running()) {
    status.active = false;
    status.starting = false;
    status.image.reset();
    status.recoverable = true;
    status.phase = ComputerLivePhase::paused;
    status.pause_reason = session == ComputerDesktopSession::locked ? ComputerLivePauseReason::locked
                                                                    : ComputerLivePauseReason::unavailable;
  }
  return status;
}

// Stops only the capture of `capture_epoch`. When EPOCH has moved on, request_task turns the stop
// into a poll, and if that finds a newer capture running, no stopped event is sent.
runtime::Task<support::Result<ComputerLiveStatus>> stop_if_current_task(std::shared_ptr<host::App> app,
                                                                        std::uint64_t capture_epoch) {
  auto stopping =
      request_task(app, "stop", std::nullopt, std::nullopt, capture_epoch, std::nullopt, nullptr, std::nullopt, 0);
  auto status = co_await std::move(stopping);
  if (status && status->phase == ComputerLivePhase::stopped) emit_status(*app, kStoppedEvent, *status);
  co_return status;
}

support::Result<ComputerLiveStatus> stop_if_current(host::App& app, std::uint64_t capture_epoch) {
  return computer_tasks::block_on(stop_if_current_task(app.shared_from_this(), capture_epoch), kIncomplete);
}

namespace {
// The control gate's stop of sharing, handed down as this module loads.
[[maybe_unused]] const bool sharing_stop_handed = [] {
  control::set_sharing_stop({.call = &stop_if_current, .task = &stop_if_current_task});
  return true;
}();
}  // namespace

support::Result<std::pair<control::Permit, std::uint64_t>> accept_start(std::uint64_t expected,
                                                                        const control::Ticket& ticket) {
  // Taken before EPOCH is touched, so a refused ticket does not use up an epoch or overtake a
  // capture that is running.
  auto permit = TRY(ticket.commit());
  // One more than the largest value would wrap to 0, and old requests could then match the epoch
  // again.
  if (expected == std::numeric_limits<std::uint64_t>::max())
    return support::fail("Window sharing generation is exhausted");
  auto held = expected;
  // The exchange closes the gap between the earlier comparisons and the raise: a stop that came in
  // between makes it fail. It has to be the strong form, since the weak one may fail without cause
  // and would refuse a valid start.
  if (!EPOCH.compare_exchange_strong(held, expected + 1))
    return support::fail("Window sharing was stopped while this request was waiting");
  return std::pair{std::move(permit), expected};
}

void initialize(host::App& app) {
  {
    std::lock_guard lock(capture_owner_mutex);
    // Tested and set under one lock, so that two first requests at the same time start a single
    // refresh loop. The lock is released before the helper is set up, as OWNER takes it too.
    if (capture_owner_set) return;
    capture_owner_set = true;
    capture_owner_app = app.weak_from_this();
  }
  computer_helper::initialize(
      app, {.selected = &helper_selected, .stopped = &helper_stopped, .failed = &control::reconnect_task});
  computer_tasks::spawn(refresh_loop(app.weak_from_this(), capture_loop_generation.load()), "computer sharing refresh");
}

std::optional<ComputerLiveStatus> capture_step(std::uint64_t capture_epoch,
                                               std::optional<std::uint64_t> control_epoch) {
  // An equal epoch is accepted, an older one is not. With EPOCH at 8, a report for 7 answers none,
  // one for 8 stops the present capture, and one for 9 also moves EPOCH to 9, which makes requests
  // still waiting under 8 stale.
  const auto old = raise_epoch(capture_epoch);
  if (capture_epoch < old) return std::nullopt;  // an older generation's report
  // A stop reported with a control epoch is the user's own.
  if (control_epoch) USER_STOPPED.store(true);
  return stopped(capture_epoch, user_or(ComputerLivePauseReason::unavailable));
}

void helper_stopped(std::uint64_t capture_epoch, std::optional<std::uint64_t> control_epoch) {
  auto app = OWNER();
  if (!app) return;
  // Spawned, so the helper's report is not held up. capture_step is handed over as a callback, and
  // the epoch and the user's flag change when sharing_stopped_task runs it; none from it means
  // that the report was older than the current capture.
  computer_tasks::spawn(
      [app = std::move(app), capture_epoch, control_epoch]() -> runtime::Task<void> {
        auto recording = control::sharing_stopped_task(
            app, control_epoch, [capture_epoch, control_epoch]() -> std::optional<support::json::OrderedJson> {
              auto status = capture_step(capture_epoch, control_epoch);
              if (!status) return std::nullopt;
              return support::json::OrderedJson(*status);
            });
        const auto recorded = co_await std::move(recording);
        if (!recorded) support::log::warn(kCaptureLogTarget, kStopNotRecorded, {{"error", recorded.error()}});
      },
      "computer sharing stopped");
}

runtime::Task<void> sync_picker_task(std::shared_ptr<host::App> app, bool launch) {
  // The configuration carries the capture epoch, and a helper that has not yet
  // seen one takes the first it is given as its own: a configuration read
  // while a start is under way (the epoch already raised for it) and sent
  // ahead of that start would make the helper refuse the start. Held as a
  // sharing request, it comes wholly before or after one.
  auto locking = requests().lock();
  const auto request_slot = co_await std::move(locking);
  struct Read {
    policy::ComputerPreferences settings;
    // The defaults are the refusing ones: paused, no screen, no session.
    bool paused = true;
    bool screen = false;
    ComputerDesktopSession session = ComputerDesktopSession::unavailable;
  };
  auto reading = computer_tasks::blocking([&] {
    Read read;
    read.settings = preferences_for_app(*app).value_or(policy::ComputerPreferences{});
    const auto control = control::status(*app);
    // A control state that cannot be read counts as paused and so turns the picker off.
    read.paused = !control || control->paused;
    read.screen = sharing_screen_granted(*app);
    read.session = desktop::desktop_session(*app);
    return read;
  });
  const auto read = co_await std::move(reading);
  const auto& settings = read.settings;
  // Each condition has to hold. An empty list of allowed applications counts as not allowed unless
  // all of them are, because the picker would have nothing to offer.
  const bool allowed = settings.appshots_enabled && settings.consent_revision == policy::kConsentRevision &&
                       !read.paused && read.screen && (settings.all_apps || !settings.allowed_apps.empty()) &&
                       read.session == ComputerDesktopSession::active;
  std::optional<std::string> owner;
  std::uint64_t revision = 0;
  // Owner and revision are read under one lock so that they belong together; the helper sends both
  // back with a selection, where check_scope compares them. A poisoned lock leaves no owner and
  // disables the picker.
  if (auto held = SCOPE_LOCK.lock()) {
    owner = SCOPE.owner;
    revision = SCOPE_VERSION.load();
  }
  const auto& row = support::helper_protocol::kPickerConfigure;
  support::helper_protocol::PickerConfiguration configuration{
      .enabled = allowed && owner.has_value(),
      .all_apps = settings.all_apps,
      .allowed_apps = settings.allowed_apps,
      .own_bundle = std::string(identity::app_identifier),
      .capture_epoch = EPOCH.load(),
      .owner = owner,
      .scope_revision = revision,
  };
  // A disabled picker is what a helper has at its start: none is started
  // only to be told so.
  if (launch && configuration.enabled) {
    auto asking = computer_helper::call(row, std::move(configuration), control::EPOCH.load());
    (void)co_await std::move(asking);
  } else {
    // The answer is dropped here as above; the refresh loop sends the configuration again on its
    // next pass.
    auto asking = computer_helper::call_if_running(row, std::move(configuration), control::EPOCH.load());
    (void)co_await std::move(asking);
  }
}

void sync_picker(host::App& app) { sync_picker(app, true); }

void sync_picker(host::App& app, bool launch) {
  (void)computer_tasks::block_on(
      [](std::shared_ptr<host::App> shared, bool launching) -> runtime::Task<support::Status> {
        // The lambda takes its values as parameters, not as captures, because a coroutine keeps
        // parameters in its own frame while captures stay in the closure. It also gives block_on a
        // task with a result to wait for.
        auto configuring = sync_picker_task(std::move(shared), launching);
        co_await std::move(configuring);
        co_return support::ok();
      }(app.shared_from_this(), launch),
      kIncomplete);
}

void helper_selected(Json payload) {
  // Written out only to measure it. A payload that cannot be written, is longer than
  // kSelectionLimit or fits neither reader is dropped without an event, as there is no readable
  // owner to report it to.
  const auto text = support::json::dump(payload);
  if (!text) return;
  auto app = OWNER();
  if (!app || text->size() > kSelectionLimit) return;
  if (auto refusal = read_picker_error(payload)) {
    if (valid_owner(refusal->owner))
      selection_error(*app, refusal->epoch, refusal->owner, refusal->scope_revision, std::move(refusal->message));
    return;
  }
  auto selection = read_selection(payload);
  if (!selection) return;
  // Spawned, because the start asks the helper in turn and this call comes from the helper's own
  // report.
  computer_tasks::spawn(selection_task(std::move(app), std::move(*selection)), "computer sharing selection");
}

void selection_error(host::App& app, std::uint64_t epoch, const std::string& owner, std::uint64_t revision,
                     std::string message) {
  // A message of a scope that is no longer shown goes nowhere.
  if (!check_scope(owner, revision)) return;
  (void)app.emit(kSelectionErrorEvent,
                 support::json::OrderedJson(PickerError{epoch, owner, revision, std::move(message)}));
}

runtime::Task<void> selection_task(std::shared_ptr<host::App> app, PickerSelection selection) {
  const auto current = EPOCH.load();
  const auto refuse = [&](std::uint64_t epoch, std::string message) {
    selection_error(*app, epoch, selection.owner, selection.scope_revision, std::move(message));
  };
  // The selection is checked before anything is asked of the helper, and refusals carry the epoch
  // the picker had, which is the one the page still knows.
  if (auto valid = selection.validate(current); !valid) co_return refuse(selection.epoch, valid.error());
  if (auto scope = check_scope(selection.owner, selection.scope_revision); !scope)
    co_return refuse(selection.epoch, scope.error());
  std::optional<std::uint64_t> accepted;
  auto starting = request_task(app, "picked", selection.bundle_id, selection.window_id, selection.epoch, selection,
                               &accepted, selection.owner, selection.scope_revision);
  const auto status = co_await std::move(starting);
  // A selection made under 7 that fails before acceptance is reported with 7; one that fails
  // afterwards, when start_target has set `accepted`, is reported with 8.
  const auto epoch = accepted.value_or(selection.epoch);
  if (!status) co_return refuse(epoch, status.error());
  // A start that ends stopped is an error to someone who has just chosen a window, so it goes out
  // as a refusal and not as a selection.
  if (status->phase == ComputerLivePhase::stopped) co_return refuse(epoch, std::string(kSelectionStopped));
  emit_status(*app, kSelectedEvent, *status);
}

void selection_job(host::App& app, const PickerSelection& selection) {
  (void)computer_tasks::block_on(
      [](std::shared_ptr<host::App> shared, PickerSelection chosen) -> runtime::Task<support::Status> {
        auto choosing = selection_task(std::move(shared), std::move(chosen));
        co_await std::move(choosing);
        co_return support::ok();
      }(app.shared_from_this(), selection),
      kIncomplete);
}

namespace testing {
// Ends the old loop at its next look at the generation, and lets initialize run again. EPOCH and
// USER_STOPPED are not touched here, so a test that depends on them has to set them itself.
void reset() {
  {
    std::lock_guard lock(capture_owner_mutex);
    capture_owner_set = false;
    capture_owner_app.reset();
  }
  ++capture_loop_generation;
  if (auto held = TARGET_LOCK.lock()) TARGET.reset();
  if (auto held = SCOPE_LOCK.lock()) SCOPE = Scope{};
  SCOPE_VERSION.store(0);
}
}  // namespace testing

namespace {

// The actions a page may name. "picked" and "summary" are left out: request_task takes them only
// from code in this module.
constexpr const char* kLiveActions[] = {"scope", "start", "follow", "status", "inspect", "stop"};

// The job of `computer_live`, a task of Computer Use.
runtime::Task<support::Result<capture::ComputerLiveStatus>> live_task(
    std::shared_ptr<host::App> app, std::string action, std::optional<std::string> bundle_id,
    std::optional<std::uint32_t> window, std::optional<std::string> owner, std::uint64_t revision, std::uint64_t e0) {
  if (action == "scope") {
    // The helper learns the new scope before anything is answered for it. If a still newer scope
    // has been set during this await, the check below refuses.
    auto scoping = computer_helper::set_preview_scope(owner, revision);
    const auto scoped = co_await std::move(scoping);
    if (!scoped) co_return support::fail(scoped.error());
  }
  if (auto scope = check_scope(owner, revision); !scope) co_return support::fail(scope.error());
  const bool start = action == "start" || action == "follow";
  if (start && !owner) co_return support::fail(std::string(kNoProject));
  auto scope = scope_copy();
  if (!scope) co_return support::fail(scope.error());
  const bool user_stopped = USER_STOPPED.load();
  const bool owns_capture = owner && owner == scope->owner && owner == scope->capture_owner;
  // A follow after a stop by the user, and any request but a start from a page that does not own
  // the capture, get a stopped status and not an error. A page can therefore not stop a capture
  // that belongs to another owner.
  if ((action == "follow" && user_stopped) || (!start && !owns_capture))
    co_return scope->present(stopped(EPOCH.load(), std::nullopt), owner, user_stopped);
  support::Result<ComputerLiveStatus> status = support::fail(std::string(kIncomplete));
  if (action == "stop") {
    // Raised before EPOCH, so that code which finds the epoch moved also finds the user's flag and
    // gives the right reason.
    USER_STOPPED.store(true);
    // With EPOCH at 7 this stop becomes 8: starts still waiting under 7 are refused, and
    // request_task finds 8 current and stops. If another stop makes it 9 first, this one only
    // polls.
    const auto e1 = EPOCH.fetch_add(1) + 1;
    auto stopping = stop_if_current_task(app, e1);
    status = co_await std::move(stopping);
  } else {
    // A new scope is answered with an inspection, which does not wait behind a running request.
    // `e0` was read when the command came in, so a stop since then refuses a start.
    auto requesting = request_task(app, action == "scope" ? "inspect" : action, std::move(bundle_id), window, e0,
                                   std::nullopt, nullptr, owner, revision);
    status = co_await std::move(requesting);
  }
  if (!status) co_return support::fail(status.error());
  // The scope may have been replaced while the helper was answering; the old page then gets an
  // error and not a picture.
  if (auto still = check_scope(owner, revision); !still) co_return support::fail(still.error());
  // Copied again because a start has written capture_owner meanwhile; with the first copy, present
  // would hide the new capture from the page that started it.
  scope = scope_copy();
  if (!scope) co_return support::fail(scope.error());
  co_return scope->present(std::move(*status), owner, USER_STOPPED.load());
}

}  // namespace

}  // namespace computer::capture

namespace computer {

runtime::Task<support::Result<capture::ComputerLiveStatus>> computer_live(
    host::App& app, std::shared_ptr<host::Webview>, std::string action, std::optional<std::string> bundle_id,
    std::optional<std::uint32_t> window_id, std::optional<std::string> owner) {
  if (owner && !capture::valid_owner(*owner)) co_return support::fail(std::string(capture::kInvalidOwner));
  if (std::find(std::begin(capture::kLiveActions), std::end(capture::kLiveActions), action) ==
      std::end(capture::kLiveActions))
    co_return support::fail(std::string(capture::kBadAction));
  // Read on arrival, before any wait: a start is measured against what was current when the page
  // asked, not when its turn comes.
  const auto e0 = capture::EPOCH.load();
  std::uint64_t revision = 0;
  if (action == "scope") {
    auto held = capture::SCOPE_LOCK.lock();
    if (!held) co_return support::fail(capture::kScopeChanging);
    // No owner is accepted here and leaves the scope empty, which disables the picker.
    // capture_owner stays as it is, so a page that takes the same scope again sees its capture
    // again.
    capture::SCOPE.owner = owner;
    // fetch_add answers the value before, so the sum is this request's own number even if another
    // scope follows at once.
    revision = capture::SCOPE_VERSION.fetch_add(1) + 1;
  } else {
    revision = capture::SCOPE_VERSION.load();
  }
  // The job keeps the application alive while it runs.
  auto job = computer_tasks::answer(capture::live_task(app.shared_from_this(), std::move(action), std::move(bundle_id),
                                                       window_id, std::move(owner), revision, e0),
                                    capture::kIncomplete);
  co_return co_await std::move(job);
}

}  // namespace computer
