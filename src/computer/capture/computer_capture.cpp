#include "src/computer/capture/computer_capture.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/computer_pool.hpp"
#include "src/config/identity.hpp"
#include "support/helper_protocol.hpp"
#include "support/log.hpp"

namespace computer::capture {

license::PoisonMutex SCOPE_LOCK;
Scope SCOPE;
std::atomic<std::uint64_t> SCOPE_VERSION{0};
license::PoisonMutex TARGET_LOCK;
std::optional<desktop::CaptureTarget> TARGET;

namespace {

using Json = nlohmann::json;
constexpr std::string_view kCaptureLogTarget = "orvella::computer_capture";
constexpr std::string_view kCaptureAction = support::helper_protocol::kCaptureRequest.name;
constexpr std::string_view kPickerAction = support::helper_protocol::kPickerConfigure.name;

// OWNER: the application, held weakly so that sharing never keeps it alive.
std::mutex capture_owner_mutex;
std::weak_ptr<host::App> capture_owner_app;
bool capture_owner_set = false;
// Raised by testing::reset: a refresh loop of an older value ends.
std::atomic<std::uint64_t> capture_loop_generation{0};

std::optional<std::uint64_t> unsigned_of(const Json& value) {
  return support::helper_protocol::written_unsigned(value);
}

// The reader's failure, thrown inside read_status only.
struct LiveUnreadable {};

template <class T>
std::optional<T> optional_member(const Json& object, const char* key, const std::function<T(const Json&)>& read) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return read(*found);
}

bool bool_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) throw LiveUnreadable{};
  return found->get<bool>();
}

template <class E>
E enum_of(const Json& value) {
  if (!value.is_string()) throw LiveUnreadable{};
  const auto found = support::json::enum_from_name<E>(value.get_ref<const std::string&>());
  if (!found) throw LiveUnreadable{};
  return *found;
}

std::string live_text_of(const Json& value) {
  if (!value.is_string()) throw LiveUnreadable{};
  return value.get<std::string>();
}

std::uint32_t u32_of(const Json& value) {
  const auto number = unsigned_of(value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) throw LiveUnreadable{};
  return static_cast<std::uint32_t>(*number);
}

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
  auto old = EPOCH.load();
  while (old < value && !EPOCH.compare_exchange_weak(old, value)) {
  }
  return old;
}

support::Result<Scope> scope_copy() {
  auto held = SCOPE_LOCK.lock();
  if (!held) return support::fail(kScopeChanging);
  return SCOPE;
}

std::optional<ComputerLivePauseReason> user_or(std::optional<ComputerLivePauseReason> otherwise) {
  return USER_STOPPED.load() ? std::optional(ComputerLivePauseReason::user) : otherwise;
}

// The helper's answer to a request made under `capture_epoch`, as the caller
// sees it: an answer overtaken by a newer capture epoch is a stop by the user.
support::Result<ComputerLiveStatus> answer_of(const Json& reply, std::uint64_t capture_epoch) {
  if (EPOCH.load() != capture_epoch) return stopped(EPOCH.load(), ComputerLivePauseReason::user);
  auto status = read_status(reply);
  if (!status) return support::fail(std::string(kInvalidState));
  status->epoch = capture_epoch;
  return status;
}

// A poll while no window is shared. A running helper is asked for its
// "summary"; none is started only to say that nothing is shared: the answer is
// then the one a helper just started would give, whose capture the decision it
// is given first has invalidated: stopped, for want of Computer Use.
support::Result<ComputerLiveStatus> poll_unshared() {
  const auto capture_epoch = EPOCH.load();
  const auto control_epoch = control::EPOCH.load();
  Json payload = Json::object();
  for (const char* key : {"windowId", "bundleId", "expectedEpoch", "expectedPid", "owner", "scopeRevision"})
    payload[key] = nullptr;
  payload["action"] = "summary";
  payload["captureEpoch"] = capture_epoch;
  auto reply = TRY(runtime::block_on(
      computer_helper::request_unless_idle(std::string(kCaptureAction), std::move(payload), control_epoch)));
  if (!reply) {
    reply = Json{{"active", false},      {"starting", false}, {"phase", "stopped"}, {"pauseReason", "unavailable"},
                 {"recoverable", false}, {"revision", 0},     {"image", nullptr},   {"error", nullptr}};
  }
  return answer_of(*reply, capture_epoch);
}

// The stop sent to a running helper, as `bridge` reads its answer; without a
// helper there is no capture, and the answer is a stop by the user.
support::Result<ComputerLiveStatus> stop_running() {
  const auto capture_epoch = EPOCH.load();
  Json payload = Json::object();
  for (const char* key : {"windowId", "bundleId", "expectedEpoch", "expectedPid", "owner", "scopeRevision"})
    payload[key] = nullptr;
  payload["action"] = "stop";
  payload["captureEpoch"] = capture_epoch;
  const auto reply = TRY(runtime::block_on(
      computer_helper::request_if_running(std::string(kCaptureAction), std::move(payload), control::EPOCH.load())));
  if (!reply || EPOCH.load() != capture_epoch) return stopped(EPOCH.load(), ComputerLivePauseReason::user);
  auto status = read_status(*reply);
  if (!status) return support::fail(std::string(kInvalidState));
  status->epoch = capture_epoch;
  return status;
}

// The inspect path: holds TARGET_LOCK only to copy the target, never starts a helper.
support::Result<ComputerLiveStatus> inspect_for_app(host::App& app) {
  std::optional<desktop::CaptureTarget> target;
  std::uint64_t e0 = 0;
  {
    auto held = TARGET_LOCK.lock();
    if (!held) return support::fail(std::string(kTargetBusy));
    target = TARGET;
    e0 = EPOCH.load();
  }
  if (!target) return stopped(e0, user_or(std::nullopt));
  const auto control = TRY(control::status(app));
  if (control.paused) return stopped(e0, ComputerLivePauseReason::user);
  const auto allowed = [&] {
    auto root = storage_root(app);
    if (!root) return false;
    return access(*root / std::string(kPreferencesFile), identity::app_identifier, target->application.bundle_id,
                  AccessFeature::Appshots)
        .has_value();
  };
  if (!allowed() || !sharing_screen_granted(app)) return stopped(e0, ComputerLivePauseReason::permission);
  const auto answer = TRY(runtime::block_on(computer_helper::inspect_capture(e0, control.epoch)));
  if (!answer) return stopped(e0, user_or(ComputerLivePauseReason::unavailable));
  if (EPOCH.load() != e0 || control::EPOCH.load() != control.epoch)
    return stopped(EPOCH.load(), user_or(ComputerLivePauseReason::unavailable));
  auto status = read_status(*answer);
  if (!status) return support::fail(std::string(kInvalidState));
  status->epoch = e0;
  status->application = target->application;
  status->window_id = target->window;
  const bool granted = allowed() && sharing_screen_granted(app);
  return inspected(std::move(*status), granted, desktop::desktop_session(app));
}

// The status path, TARGET_LOCK held by the caller and a target shared.
support::Result<ComputerLiveStatus> poll_target(host::App& app, std::string_view action,
                                                const std::filesystem::path& file) {
  const auto target = *TARGET;
  if (!access(file, identity::app_identifier, target.application.bundle_id, AccessFeature::Appshots) ||
      !sharing_screen_granted(app)) {
    TARGET.reset();
    return bridge("permission");
  }
  const auto session = desktop::desktop_session(app);
  const bool summary = action == "summary";
  ComputerLiveStatus status;
  if (session == ComputerDesktopSession::active) {
    status = TRY(bridge(summary ? "summary" : "status"));
    if (!status.running()) TARGET.reset();
  } else {
    status = TRY(bridge(summary ? "summary-pause" : "pause"));
    if (session == ComputerDesktopSession::locked) status.pause_reason = ComputerLivePauseReason::locked;
  }
  status.application = target.application;
  status.window_id = target.window;
  return status;
}

// The start path, TARGET_LOCK held by the caller.
support::Result<ComputerLiveStatus> start_target(
    host::App& app, std::string_view action, const std::optional<std::string>& bundle_id,
    std::optional<std::uint32_t> window, std::optional<std::uint64_t> expected,
    const std::optional<PickerSelection>& selection, std::optional<std::uint64_t>* accepted,
    const std::optional<std::string>& owner, std::uint64_t revision, const std::filesystem::path& file) {
  auto preferences = PREFERENCES.lock();
  if (!preferences) return support::fail(std::string(kSettingsBusy));
  const auto ticket = TRY(control::Ticket::expected(app, std::nullopt));
  if (!bundle_id) return support::fail(std::string(kNoApplication));
  const bool follow = action == "follow";
  const auto valid = [&]() -> support::Status {
    if (owner) TRY_STATUS(check_scope(owner, revision));
    if (follow && USER_STOPPED.load()) return support::fail(std::string(kUserStopped));
    if (!expected || *expected != EPOCH.load()) return support::fail(std::string(kWaitedStopped));
    TRY_STATUS(ticket.check());
    return access(file, identity::app_identifier, *bundle_id, AccessFeature::Appshots);
  };
  TRY_STATUS(valid());
  if (!sharing_screen_granted(app)) return support::fail(std::string(kNeedScreenRecording));
  auto held = ACTION.try_lock();
  if (!held) return support::fail(std::string(kActionBusy));
  const auto target = TRY(desktop::capture_target(app, *bundle_id, window, valid));
  TRY_STATUS(valid());
  {
    auto started = TRY(accept_start(*expected, ticket));
    (void)started;  // the gate is released at once
  }
  TRY_STATUS(ticket.check());
  const auto next = *expected + 1;
  if (accepted) *accepted = next;
  auto status =
      TRY(bridge_selected(action == "picked" ? "start" : action, target.window, bundle_id, next,
                          selection ? std::optional(selection->pid) : std::nullopt, ticket.epoch(), owner, revision));
  status = TRY(replace_target(TARGET, target.application, target.window, std::move(status)));
  if (status.running()) {
    auto scope = SCOPE_LOCK.lock();
    if (!scope) return support::fail(kScopeChanging);
    SCOPE.capture_owner = owner;
    status.owner = SCOPE.capture_owner;
    if (!follow) USER_STOPPED.store(false);
  }
  return status;
}

// One pass of the refresh loop.
void refresh_pass(host::App& app) {
  sync_picker(app);
  bool shared = false;
  {
    auto held = TARGET_LOCK.lock();
    if (!held) return;
    shared = TARGET.has_value();
  }
  if (shared)
    (void)request_selected(app, "summary", std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr,
                           std::nullopt, 0);
}

runtime::Task<void> refresh_loop(std::weak_ptr<host::App> owner, std::uint64_t generation) {
  std::shared_ptr<support::Clock> clock;
  for (;;) {
    if (generation != capture_loop_generation.load() || computer_helper::SHUTTING_DOWN.load()) co_return;
    auto app = owner.lock();
    if (!app) co_return;
    if (!clock) clock = capture_clock(*app);
    // A pass that fails inside is ignored; the next one comes 2 s later. (The
    // job is named: a temporary awaited in place is destroyed twice by g++ 12.)
    auto pass = computer_pool::run([app] {
      refresh_pass(*app);
      return true;
    });
    (void)co_await std::move(pass);
    const auto next = clock->now() + kRefreshPeriod;
    app.reset();
    co_await runtime::sleep_until(clock, next);
  }
}

}  // namespace

std::shared_ptr<host::App> OWNER() {
  std::lock_guard lock(capture_owner_mutex);
  return capture_owner_app.lock();
}

ComputerLiveStatus stopped(std::uint64_t epoch, std::optional<ComputerLivePauseReason> reason) {
  ComputerLiveStatus status;
  status.epoch = epoch;
  status.phase = ComputerLivePhase::stopped;
  status.pause_reason = reason;
  return status;
}

support::Result<ComputerLiveStatus> read_status(const Json& result) {
  if (!result.is_object()) return support::fail(std::string(kInvalidState));
  try {
    ComputerLiveStatus status;
    status.active = bool_member(result, "active");
    status.starting = bool_member(result, "starting");
    status.recoverable = bool_member(result, "recoverable");
    const auto revision = result.find("revision");
    if (revision == result.end()) throw LiveUnreadable{};
    status.revision = u32_of(*revision);
    const auto phase = result.find("phase");
    if (phase == result.end()) throw LiveUnreadable{};
    status.phase = enum_of<ComputerLivePhase>(*phase);
    status.owner = optional_member<std::string>(result, "owner", live_text_of);
    status.epoch = optional_member<std::uint64_t>(result, "epoch", [](const Json& value) {
                     const auto number = unsigned_of(value);
                     if (!number) throw LiveUnreadable{};
                     return *number;
                   }).value_or(0);
    status.window_id = optional_member<std::uint32_t>(result, "windowId", u32_of);
    status.image = optional_member<std::string>(result, "image", live_text_of);
    status.error = optional_member<std::string>(result, "error", live_text_of);
    status.application = optional_member<ComputerApplication>(result, "application", [](const Json& value) {
      auto application = support::json::read<ComputerApplication>(value);
      if (!application) throw LiveUnreadable{};
      return std::move(*application);
    });
    status.pause_reason =
        optional_member<ComputerLivePauseReason>(result, "pauseReason", enum_of<ComputerLivePauseReason>);
    return status;
  } catch (const LiveUnreadable&) {
    return support::fail(std::string(kInvalidState));
  }
}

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

bool valid_owner(const std::string& owner) {
  return !owner.empty() && owner.size() <= kOwnerLimit && owner.find('\0') == std::string::npos;
}

support::Status check_scope(const std::optional<std::string>& owner, std::uint64_t revision) {
  auto held = SCOPE_LOCK.lock();
  if (!held) return support::fail(kScopeChanging);
  if (revision != SCOPE_VERSION.load() || owner != SCOPE.owner) return support::fail(kScopeChanged);
  return support::ok();
}

support::Result<nlohmann::json> preview_in_scope(const std::optional<std::string>& owner, std::uint64_t revision,
                                                 bool visible,
                                                 const std::function<support::Result<nlohmann::json>()>& work,
                                                 nlohmann::json empty) {
  {
    auto held = SCOPE_LOCK.lock();
    if (!held) return support::fail(kScopeChanging);
    const bool in_scope =
        owner && owner == SCOPE.owner && SCOPE_VERSION.load() == revision && !(visible && USER_STOPPED.load());
    if (!in_scope) return empty;
  }
  return work();
}

support::Status PickerSelection::validate(std::uint64_t current) const {
  if (!valid_owner(owner)) return support::fail(std::string(kInvalidOwner));
  if (epoch != current) return support::fail(std::string(kSelectionStale));
  if (window_id == 0 || pid <= 0 || !policy::identifier(bundle_id)) return support::fail(std::string(kChooseOneWindow));
  return support::ok();
}

namespace {
// Whether `payload` is an object with exactly the members `keys`.
bool has_exactly_members(const Json& payload, std::initializer_list<const char*> keys) {
  if (!payload.is_object() || payload.size() != keys.size()) return false;
  for (const char* key : keys)
    if (!payload.contains(key)) return false;
  return true;
}
}  // namespace

std::optional<PickerSelection> read_selection(const Json& payload) {
  if (!has_exactly_members(payload, {"epoch", "owner", "scopeRevision", "windowId", "pid", "bundleId"}))
    return std::nullopt;
  try {
    PickerSelection selection;
    const auto epoch = unsigned_of(payload["epoch"]);
    const auto revision = unsigned_of(payload["scopeRevision"]);
    if (!epoch || !revision) return std::nullopt;
    selection.epoch = *epoch;
    selection.scope_revision = *revision;
    selection.owner = live_text_of(payload["owner"]);
    selection.bundle_id = live_text_of(payload["bundleId"]);
    selection.window_id = u32_of(payload["windowId"]);
    const auto& pid = payload["pid"];
    if (!pid.is_number_integer()) return std::nullopt;
    const auto value = pid.get<std::int64_t>();
    if (pid.is_number_unsigned() && pid.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    selection.pid = static_cast<std::int32_t>(value);
    return selection;
  } catch (const LiveUnreadable&) {
    return std::nullopt;
  }
}

std::optional<PickerError> read_picker_error(const Json& payload) {
  if (!has_exactly_members(payload, {"epoch", "owner", "scopeRevision", "message"})) return std::nullopt;
  try {
    PickerError error;
    const auto epoch = unsigned_of(payload["epoch"]);
    const auto revision = unsigned_of(payload["scopeRevision"]);
    if (!epoch || !revision) return std::nullopt;
    error.epoch = *epoch;
    error.scope_revision = *revision;
    error.owner = live_text_of(payload["owner"]);
    error.message = live_text_of(payload["message"]);
    return error;
  } catch (const LiveUnreadable&) {
    return std::nullopt;
  }
}

support::Result<ComputerLiveStatus> request_selected(
    host::App& app, std::string_view action, std::optional<std::string> bundle_id, std::optional<std::uint32_t> window,
    std::optional<std::uint64_t> expected, const std::optional<PickerSelection>& selection,
    std::optional<std::uint64_t>* accepted, const std::optional<std::string>& owner, std::uint64_t revision) {
  if (action == "inspect") return inspect_for_app(app);
  // A stop neither starts the refresh loop nor a helper: without a helper
  // nothing is captured. The picker of a running one learns the new capture
  // epoch first.
  if (action == "stop") {
    sync_picker(app, false);
  } else {
    initialize(app);
  }
  auto held = TARGET_LOCK.lock();
  if (!held) return support::fail(std::string(kTargetBusy));
  const bool start = action == "start" || action == "follow" || action == "picked";
  if (start && (!expected || *expected != EPOCH.load())) return support::fail(std::string(kWaitedStopped));
  if (action == "stop") {
    // A newer stop or start happened: the stop only polls.
    if (expected && *expected != EPOCH.load()) {
      action = "summary";
    } else {
      TARGET.reset();
      return stop_running();
    }
  }
  if (!start && !TARGET) return poll_unshared();
  const auto root = TRY(storage_root(app));
  const auto file = root / std::string(kPreferencesFile);
  if (!start) return poll_target(app, action, file);
  return start_target(app, action, bundle_id, window, expected, selection, accepted, owner, revision, file);
}

support::Result<ComputerLiveStatus> bridge_selected(std::string_view action, std::optional<std::uint32_t> window,
                                                    const std::optional<std::string>& bundle_id,
                                                    std::optional<std::uint64_t> expected,
                                                    std::optional<std::int32_t> pid,
                                                    std::optional<std::uint64_t> control_epoch,
                                                    const std::optional<std::string>& owner, std::uint64_t revision) {
  const auto capture_epoch = expected.value_or(EPOCH.load());
  Json payload = Json::object();
  payload["action"] = std::string(action);
  payload["windowId"] = window ? Json(*window) : Json(nullptr);
  payload["bundleId"] = bundle_id ? Json(*bundle_id) : Json(nullptr);
  payload["expectedEpoch"] = expected ? Json(*expected) : Json(nullptr);
  payload["expectedPid"] = pid ? Json(*pid) : Json(nullptr);
  payload["captureEpoch"] = capture_epoch;
  payload["owner"] = owner ? Json(*owner) : Json(nullptr);
  payload["scopeRevision"] = owner ? Json(revision) : Json(nullptr);
  const auto reply = TRY(runtime::block_on(computer_helper::request(std::string(kCaptureAction), std::move(payload),
                                                                    control_epoch.value_or(control::EPOCH.load()))));
  return answer_of(reply, capture_epoch);
}

support::Result<ComputerLiveStatus> bridge(std::string_view action) {
  return bridge_selected(action, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0);
}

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

support::Result<ComputerLiveStatus> stop_if_current(host::App& app, std::uint64_t capture_epoch) {
  auto status = TRY(
      request_selected(app, "stop", std::nullopt, std::nullopt, capture_epoch, std::nullopt, nullptr, std::nullopt, 0));
  if (status.phase == ComputerLivePhase::stopped) emit_status(app, kStoppedEvent, status);
  return status;
}

support::Result<std::pair<control::Permit, std::uint64_t>> accept_start(std::uint64_t expected,
                                                                        const control::Ticket& ticket) {
  auto permit = TRY(ticket.commit());
  if (expected == std::numeric_limits<std::uint64_t>::max())
    return support::fail("Window sharing generation is exhausted");
  auto held = expected;
  if (!EPOCH.compare_exchange_strong(held, expected + 1))
    return support::fail("Window sharing was stopped while this request was waiting");
  return std::pair{std::move(permit), expected};
}

void initialize(host::App& app) {
  {
    std::lock_guard lock(capture_owner_mutex);
    if (capture_owner_set) return;
    capture_owner_set = true;
    capture_owner_app = app.weak_from_this();
  }
  computer_helper::initialize(app);
  runtime::spawn(refresh_loop(app.weak_from_this(), capture_loop_generation.load()), "computer sharing refresh");
}

std::optional<ComputerLiveStatus> capture_step(std::uint64_t capture_epoch,
                                               std::optional<std::uint64_t> control_epoch) {
  const auto old = raise_epoch(capture_epoch);
  if (capture_epoch < old) return std::nullopt;  // an older generation's report
  // A stop reported with a control epoch is the user's own.
  if (control_epoch) USER_STOPPED.store(true);
  return stopped(capture_epoch, user_or(ComputerLivePauseReason::unavailable));
}

void helper_stopped(std::uint64_t capture_epoch, std::optional<std::uint64_t> control_epoch) {
  auto app = OWNER();
  if (!app) return;
  computer_pool::submit([app = std::move(app), capture_epoch, control_epoch] {
    const auto recorded =
        control::sharing_stopped(*app, control_epoch, [&]() -> std::optional<support::json::OrderedJson> {
          auto status = capture_step(capture_epoch, control_epoch);
          if (!status) return std::nullopt;
          return support::json::OrderedJson(*status);
        });
    if (!recorded) support::log::warn(kCaptureLogTarget, kStopNotRecorded, {{"error", recorded.error()}});
  });
}

void sync_picker(host::App& app) { sync_picker(app, true); }

void sync_picker(host::App& app, bool launch) {
  auto settings = preferences_for_app(app).value_or(policy::ComputerPreferences{});
  const auto control = control::status(app);
  const bool paused = !control || control->paused;
  const bool screen = sharing_screen_granted(app);
  const auto session = desktop::desktop_session(app);
  const bool allowed = settings.appshots_enabled && settings.consent_revision == policy::kConsentRevision && !paused &&
                       screen && (settings.all_apps || !settings.allowed_apps.empty()) &&
                       session == ComputerDesktopSession::active;
  std::optional<std::string> owner;
  std::uint64_t revision = 0;
  if (auto held = SCOPE_LOCK.lock()) {
    owner = SCOPE.owner;
    revision = SCOPE_VERSION.load();
  }
  Json payload = Json::object();
  payload["enabled"] = allowed && owner.has_value();
  payload["allApps"] = settings.all_apps;
  payload["allowedApps"] = settings.allowed_apps;
  payload["ownBundle"] = std::string(identity::app_identifier);
  payload["captureEpoch"] = EPOCH.load();
  payload["owner"] = owner ? Json(*owner) : Json(nullptr);
  payload["scopeRevision"] = revision;
  // A disabled picker is what a helper has at its start: none is started
  // only to be told so.
  if (launch && payload["enabled"].get<bool>()) {
    (void)runtime::block_on(
        computer_helper::request(std::string(kPickerAction), std::move(payload), control::EPOCH.load()));
  } else {
    (void)runtime::block_on(
        computer_helper::request_if_running(std::string(kPickerAction), std::move(payload), control::EPOCH.load()));
  }
}

void helper_selected(Json payload) {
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
  computer_pool::submit([app = std::move(app), selection = std::move(*selection)] { selection_job(*app, selection); });
}

void selection_error(host::App& app, std::uint64_t epoch, const std::string& owner, std::uint64_t revision,
                     std::string message) {
  // A message of a scope that is no longer shown goes nowhere.
  if (!check_scope(owner, revision)) return;
  (void)app.emit(kSelectionErrorEvent,
                 support::json::OrderedJson(PickerError{epoch, owner, revision, std::move(message)}));
}

void selection_job(host::App& app, const PickerSelection& selection) {
  const auto current = EPOCH.load();
  const auto refuse = [&](std::uint64_t epoch, std::string message) {
    selection_error(app, epoch, selection.owner, selection.scope_revision, std::move(message));
  };
  if (auto valid = selection.validate(current); !valid) return refuse(selection.epoch, valid.error());
  if (auto scope = check_scope(selection.owner, selection.scope_revision); !scope)
    return refuse(selection.epoch, scope.error());
  std::optional<std::uint64_t> accepted;
  auto status = request_selected(app, "picked", selection.bundle_id, selection.window_id, selection.epoch, selection,
                                 &accepted, selection.owner, selection.scope_revision);
  const auto epoch = accepted.value_or(selection.epoch);
  if (!status) return refuse(epoch, status.error());
  if (status->phase == ComputerLivePhase::stopped) return refuse(epoch, std::string(kSelectionStopped));
  emit_status(app, kSelectedEvent, *status);
}

namespace testing {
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

constexpr const char* kLiveActions[] = {"scope", "start", "follow", "status", "inspect", "stop"};

// The job of `computer_live`, on Computer Use's pool.
support::Result<capture::ComputerLiveStatus> live_job(host::App& app, const std::string& action,
                                                      std::optional<std::string> bundle_id,
                                                      std::optional<std::uint32_t> window,
                                                      const std::optional<std::string>& owner, std::uint64_t revision,
                                                      std::uint64_t e0) {
  if (action == "scope") TRY_STATUS(runtime::block_on(computer_helper::set_preview_scope(owner, revision)));
  TRY_STATUS(check_scope(owner, revision));
  const bool start = action == "start" || action == "follow";
  if (start && !owner) return support::fail(std::string(kNoProject));
  auto scope = TRY(scope_copy());
  const bool user_stopped = USER_STOPPED.load();
  const bool owns_capture = owner && owner == scope.owner && owner == scope.capture_owner;
  if ((action == "follow" && user_stopped) || (!start && !owns_capture))
    return scope.present(stopped(EPOCH.load(), std::nullopt), owner, user_stopped);
  ComputerLiveStatus status;
  if (action == "stop") {
    USER_STOPPED.store(true);
    const auto e1 = EPOCH.fetch_add(1) + 1;
    status = TRY(stop_if_current(app, e1));
  } else {
    status = TRY(request_selected(app, action == "scope" ? "inspect" : action, std::move(bundle_id), window, e0,
                                  std::nullopt, nullptr, owner, revision));
  }
  TRY_STATUS(check_scope(owner, revision));
  scope = TRY(scope_copy());
  return scope.present(std::move(status), owner, USER_STOPPED.load());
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
  const auto e0 = capture::EPOCH.load();
  std::uint64_t revision = 0;
  if (action == "scope") {
    auto held = capture::SCOPE_LOCK.lock();
    if (!held) co_return support::fail(capture::kScopeChanging);
    capture::SCOPE.owner = owner;
    revision = capture::SCOPE_VERSION.fetch_add(1) + 1;
  } else {
    revision = capture::SCOPE_VERSION.load();
  }
  auto job = computer_pool::answer(
      [shared = app.shared_from_this(), action = std::move(action), bundle_id = std::move(bundle_id), window_id,
       owner = std::move(owner), revision, e0]() mutable {
        return capture::live_job(*shared, action, std::move(bundle_id), window_id, owner, revision, e0);
      },
      capture::kIncomplete);
  co_return co_await std::move(job);
}

}  // namespace computer
