#include "helper/link/core.hpp"

#include <unistd.h>

#include "helper/capture/capture_state.hpp"
#include "helper/input/input_release.hpp"
#include "support/json.hpp"

namespace computer_use_helper::core {

namespace helper_protocol = support::helper_protocol;
using support::fail;
using support::Result;

namespace {

// Depth bound for the picker's selection text (it is a flat object).
constexpr std::size_t kSelectionDepth = 64;

Json control_result(bool paused, std::uint64_t epoch) {
  return helper_protocol::payload_of(helper_protocol::ControlState{.paused = paused, .epoch = epoch});
}

std::optional<permissions::PermissionKind> permission_kind(const Json& payload) {
  const auto kind = payload.find("kind");
  if (kind == payload.end() || !kind->is_string()) return std::nullopt;
  const auto named =
      support::json::enum_from_name<helper_protocol::PermissionKind>(kind->get_ref<const std::string&>());
  if (!named) return std::nullopt;
  return *named == helper_protocol::PermissionKind::screenRecording ? permissions::PermissionKind::screen_recording
                                                                    : permissions::PermissionKind::accessibility;
}

// The actions "capture.request" takes from the wire ("invalidate" is the
// helper's own).
bool capture_action_known(std::string_view action) {
  for (const std::string_view known :
       {"start", "follow", "summary", "status", "inspect", "stop", "permission", "pause", "summary-pause"})
    if (action == known) return true;
  return false;
}

}  // namespace

// The actions the core serves, where each runs, and what it does. Any other
// action runs on the capture queue and fails as unknown.
constexpr Core::Route Core::kRoutes[] = {
    {&helper_protocol::kControlSync, &Core::handle_sync, false},
    {&helper_protocol::kPreviewScope, &Core::handle_preview_scope, false},
    {&helper_protocol::kPermissionsStatus, &Core::handle_permissions_status, false},
    {&helper_protocol::kPermissionsRequest, &Core::handle_permissions_request, false},
    {&helper_protocol::kShutdown, &Core::handle_shutdown, true},
    {&helper_protocol::kCaptureRequest, &Core::handle_capture_request, false},
    {&helper_protocol::kPickerConfigure, &Core::handle_picker_configure, false},
    {&helper_protocol::kPreviewRequest, &Core::handle_preview_request, false},
};

constexpr bool Core::routes_unique() {
  for (std::size_t first = 0; first < std::size(kRoutes); ++first)
    for (std::size_t second = first + 1; second < std::size(kRoutes); ++second)
      if (kRoutes[first].action == kRoutes[second].action) return false;
  return true;
}
static_assert(Core::routes_unique(), "an action is routed twice");

Core::Core(CoreEnvironment& environment, permissions::Permissions& permissions,
           preview_scope::ComputerPreviewScopeGate& scope_gate, CoreCollaborators collaborators)
    : environment_(environment), permissions_(permissions), scope_gate_(scope_gate), collaborators_(collaborators) {}

bool Core::dispatch(std::string_view line, Channel channel) {
  auto request = helper_protocol::check_request(line, channel);
  if (!request) {
    stop();
    return false;
  }
  const Route* route = nullptr;
  for (const auto& candidate : kRoutes)
    if (candidate.action->name == request->action) route = &candidate;
  if (route != nullptr && route->action->queue == helper_protocol::Queue::reader) {
    reply(request->id, (this->*route->handle)(*request), channel);
    if (route->stop_after_reply) stop();
    return true;
  }
  // Every "input." name passes the input gate on the actions queue; the input
  // code refuses the names it does not know.
  const bool input = route == nullptr && request->action.starts_with(kInputPrefix);
  const auto handle = route != nullptr ? route->handle : input ? &Core::handle_input : &Core::handle_unknown;
  auto& queue = input || (route != nullptr && route->action->queue == helper_protocol::Queue::actions)
                    ? actions_
                    : capture_actions_;
  queue.post([this, handle, channel, request = std::move(*request)] {
    reply(request.id, (this->*handle)(request), channel);
  });
  return true;
}

void Core::reply(std::uint64_t id, const Result<Json>& outcome, Channel channel) {
  emit(outcome ? helper_protocol::success(id, *outcome) : helper_protocol::failure(id, outcome.error()), channel);
}

void Core::emit(const Json& message, Channel channel) {
  const auto line = helper_protocol::message_line(message);
  if (!line) return;
  std::lock_guard hold(channel == Channel::control ? control_output_lock_ : output_lock_);
  // A failed write stops the helper while the output lock is held: stop takes
  // the state lock only, never an output lock.
  if (!environment_.write(channel, *line)) stop();
}

bool Core::current_locked(std::uint64_t control_epoch) const {
  return !closed_ && !paused_ && control_epoch == control_epoch_;
}

Result<Json> Core::sync(const Json& payload, std::uint64_t epoch) {
  const auto requested = payload.find("paused");
  if (requested == payload.end() || !requested->is_boolean()) return fail(std::string(kInvalidControlState));
  const bool paused = requested->get<bool>();
  std::unique_lock hold(state_lock_);
  if (closed_) return fail(std::string(kShuttingDown));
  // A decision older than the one in force, or a resume under the epoch in
  // which the user stopped sharing (or an earlier one), changes nothing.
  const bool stale =
      epoch < control_epoch_ || (!paused && stopped_control_epoch_ && epoch <= *stopped_control_epoch_);
  if (stale) {
    const bool kept_paused = paused_;
    const auto kept_epoch = control_epoch_;
    hold.unlock();
    if (kept_paused)
      interrupt(std::nullopt);
    else
      collaborators_.marker->hide();
    return control_result(kept_paused, kept_epoch);
  }
  const bool change = paused != paused_ || epoch != control_epoch_;
  paused_ = paused;
  control_epoch_ = epoch;
  if (!change) {
    hold.unlock();
    if (paused) {
      interrupt(std::nullopt);
      return control_result(true, epoch);
    }
    collaborators_.marker->hide();
    resume_step(payload, epoch);
    return control_result(false, epoch);
  }
  std::optional<std::uint64_t> invalidated;
  if (capture_epoch_) invalidated = ++*capture_epoch_;  // wraps to 0 after 2^64 - 1
  hold.unlock();
  interrupt(invalidated);
  if (!paused) resume_step(payload, epoch);
  return control_result(paused, epoch);
}

void Core::interrupt(std::optional<std::uint64_t> invalidated_capture_epoch) {
  input_release::computer_helper_cancel_input();
  collaborators_.marker->hide();
  // Written here, on the control reader, before the reply of the
  // "control.sync" that caused it.
  if (invalidated_capture_epoch) {
    const auto& row = helper_protocol::kSharingInvalidated;
    emit(helper_protocol::event_message(row, {.epoch = *invalidated_capture_epoch}), row.channel);
  }
  capture_actions_.post([this] { collaborators_.capture->invalidate(); });
}

void Core::resume_step(const Json& payload, std::uint64_t control_epoch) {
  const auto resume = payload.find("resumeSharing");
  if (resume == payload.end() || !resume->is_boolean() || !resume->get<bool>()) return;
  capture_actions_.post([this, control_epoch] {
    environment_.call_main([this, control_epoch] {
      std::lock_guard hold(state_lock_);
      if (!closed_ && !paused_ && control_epoch == control_epoch_ &&
          (!stopped_control_epoch_ || *stopped_control_epoch_ < control_epoch)) {
        collaborators_.capture->allow_follow();
        stopped_control_epoch_.reset();
      }
    });
  });
}

void Core::stop() {
  {
    std::lock_guard hold(state_lock_);
    const bool was_closed = closed_;
    closed_ = true;
    paused_ = true;
    if (was_closed) return;
  }
  environment_.schedule_hard_exit();
  input_release::computer_helper_cancel_input();
  environment_.post_main([this] {
    collaborators_.capture->stop();
    collaborators_.previews->clear();
    collaborators_.marker->hide();
    environment_.schedule_termination();
  });
}

bool Core::closed() {
  std::lock_guard hold(state_lock_);
  return closed_;
}

void Core::stopped() {
  std::uint64_t capture_epoch = 0;
  std::uint64_t control_epoch = 0;
  {
    std::lock_guard hold(state_lock_);
    capture_epoch_ = capture_epoch_ ? *capture_epoch_ + 1 : 1;
    stopped_control_epoch_ = control_epoch_;
    paused_ = true;
    capture_epoch = *capture_epoch_;
    control_epoch = control_epoch_;
  }
  input_release::computer_helper_cancel_input();
  collaborators_.marker->hide();
  const auto& row = helper_protocol::kSharingStopped;
  emit(helper_protocol::event_message(row, {.epoch = capture_epoch, .control_epoch = control_epoch}), row.channel);
}

void Core::selected(const char* json_text) {
  if (json_text == nullptr) return;
  auto value = support::json::parse_strict(
      json_text, {.max_bytes = helper_protocol::kHelperMessageLimit, .max_depth = kSelectionDepth});
  if (!value) return;
  const auto& row = helper_protocol::kSharingSelected;
  emit(helper_protocol::event_message(row, {.payload = std::move(*value)}), row.channel);
}

std::uint64_t Core::epoch() {
  std::lock_guard hold(state_lock_);
  return capture_epoch_.value_or(0);
}

bool Core::marker(std::uint64_t control_epoch) {
  std::lock_guard hold(state_lock_);
  return current_locked(control_epoch);
}

support::Status Core::check(std::uint64_t control_epoch) {
  std::lock_guard hold(state_lock_);
  if (!current_locked(control_epoch)) return fail(std::string(kControlUnavailable));
  return support::ok();
}

support::Status Core::commit(std::uint64_t control_epoch, const std::function<void()>& body) {
  std::lock_guard hold(state_lock_);
  if (!current_locked(control_epoch)) return fail(std::string(kChangedBeforeDelivery));
  body();
  return support::ok();
}

void Core::ensure_capture_epoch(std::uint64_t value) {
  std::lock_guard hold(state_lock_);
  if (!capture_epoch_) capture_epoch_ = value;
}

Json Core::permission_status() {
  bool paused = true;
  std::uint64_t control_epoch = 0;
  {
    std::lock_guard hold(state_lock_);
    paused = paused_;
    control_epoch = control_epoch_;
  }
  return helper_protocol::payload_of(helper_protocol::HelperStatus{
      .screen_recording = permissions_.granted(permissions::PermissionKind::screen_recording),
      .accessibility = permissions_.granted(permissions::PermissionKind::accessibility),
      .paused = paused,
      .epoch = control_epoch,
      .process_id = static_cast<std::int64_t>(::getpid()),
      .name = std::string(kHelperName),
      .protocol = kProtocolVersion,
  });
}

Result<Json> Core::handle_sync(const helper_protocol::Envelope& request) {
  return sync(request.payload, request.epoch);
}

Result<Json> Core::handle_preview_scope(const helper_protocol::Envelope& request) {
  const auto scope = preview_scope::ComputerPreviewScope::parse(request.payload);
  if (!scope) return fail(std::string(kInvalidPreviewScope));
  const auto current = scope_gate_.update(*scope);
  // Accepted now or already in force: the previews window looks again (and
  // does nothing when a newer scope came in between).
  if (current == *scope)
    environment_.post_main([this, accepted = *scope] { collaborators_.previews->scope_changed(accepted); });
  return current.payload();
}

Result<Json> Core::handle_permissions_status(const helper_protocol::Envelope&) { return permission_status(); }

Result<Json> Core::handle_permissions_request(const helper_protocol::Envelope& request) {
  const auto kind = permission_kind(request.payload);
  if (!kind) return fail(std::string(kChoosePermission));
  environment_.call_main([this, kind] { permissions_.request(*kind); });
  return permission_status();
}

Result<Json> Core::handle_shutdown(const helper_protocol::Envelope&) {
  return helper_protocol::payload_of(helper_protocol::Empty{});
}

void Core::set_input(InputHandler handler) { input_ = std::move(handler); }

Result<Json> Core::handle_input(const helper_protocol::Envelope& request) {
  {
    std::lock_guard hold(state_lock_);
    if (!current_locked(request.epoch)) return fail(std::string(kControlUnavailable));
  }
  if (!input_) return fail(std::string(kControlUnavailable));
  return input_(request.action, request.payload, request.epoch);
}

Result<Json> Core::handle_capture_request(const helper_protocol::Envelope& request) {
  const auto& payload = request.payload;
  const auto epoch_member = payload.find("captureEpoch");
  const auto action_member = payload.find("action");
  const auto n = epoch_member == payload.end() ? std::nullopt : capture_state::json_u64(*epoch_member);
  if (!n || action_member == payload.end() || !action_member->is_string() ||
      !capture_action_known(action_member->get_ref<const std::string&>()))
    return fail(std::string(kInvalidSharingRequest));
  const auto& action = action_member->get_ref<const std::string&>();
  const bool screen_recording = permissions_.granted(permissions::PermissionKind::screen_recording);

  if (action == "inspect") {
    bool allowed = false;
    {
      std::lock_guard hold(state_lock_);
      allowed = current_locked(request.epoch) && capture_epoch_ == *n;
    }
    if (!allowed || !screen_recording) return capture_state::ComputerCaptureState{}.payload();
    return collaborators_.capture->request(payload);
  }

  const bool starts = action == "start" || action == "follow";
  if (starts) {
    std::optional<std::string_view> refusal;
    const auto scope = preview_scope::ComputerPreviewScope::parse(payload, "scopeRevision");
    if (!scope || !scope->owner || !scope_gate_.matches(*scope)) refusal = kSharingProjectChanged;
    std::lock_guard hold(state_lock_);
    if (!refusal && !current_locked(request.epoch)) refusal = kControlUnavailable;
    if (!refusal && !screen_recording) refusal = kAllowScreenRecording;
    if (refusal) {
      // The application moved its own epoch to n before asking: the next
      // epoch is taken even though nothing starts, so both sides stay in
      // step and the next start (at n + 1) is not refused as stale.
      if (capture_epoch_ && *n != 0 && *n == *capture_epoch_ + 1) capture_epoch_ = *n;
      return fail(std::string(*refusal));
    }
  }

  if (action == "summary" || action == "status") {
    bool current = false;
    {
      std::lock_guard hold(state_lock_);
      current = current_locked(request.epoch);
    }
    if (!current) return collaborators_.capture->request(Json{{"action", "invalidate"}});
  }

  {
    std::lock_guard hold(state_lock_);
    if (!capture_epoch_) {
      if (!starts)
        capture_epoch_ = *n;
      else if (*n >= 1)
        capture_epoch_ = *n - 1;
    }
    if (starts) {
      if (*n == 0 || !capture_epoch_ || *n != *capture_epoch_ + 1) return fail(std::string(kSharingChanged));
      capture_epoch_ = *n;
    } else if (action == "stop" || action == "permission") {
      if (*n < *capture_epoch_) return fail(std::string(kOldSharingStop));
      capture_epoch_ = *n;
    } else if (*n != *capture_epoch_) {
      return fail(std::string(kSharingStateChanged));
    }
  }
  return collaborators_.capture->request(payload);
}

Result<Json> Core::handle_picker_configure(const helper_protocol::Envelope& request) {
  const auto& payload = request.payload;
  const auto epoch_member = payload.find("captureEpoch");
  const auto first_epoch = epoch_member == payload.end() ? std::nullopt : capture_state::json_u64(*epoch_member);
  const auto enabled_member = payload.find("enabled");
  bool enabled = enabled_member != payload.end() && enabled_member->is_boolean() && enabled_member->get<bool>();
  {
    std::lock_guard hold(state_lock_);
    if (!capture_epoch_) capture_epoch_ = first_epoch.value_or(0);
    enabled = enabled && current_locked(request.epoch);
  }
  enabled = enabled && permissions_.granted(permissions::PermissionKind::screen_recording);
  auto configuration = payload;
  configuration["enabled"] = enabled;
  collaborators_.capture->configure_picker(configuration);
  return Json::object();
}

// The previews gate: out of scope answers [] and does nothing; showing needs
// current control, hiding passes while paused.
Result<Json> Core::handle_preview_request(const helper_protocol::Envelope& request) {
  const auto scope = preview_scope::ComputerPreviewScope::parse(request.payload);
  if (!scope || !scope_gate_.matches(*scope)) return Json::array();
  const auto visible = request.payload.find("visible");
  if (visible != request.payload.end() && visible->is_boolean() && visible->get<bool>()) {
    std::lock_guard hold(state_lock_);
    if (!current_locked(request.epoch)) return fail(std::string(kControlUnavailable));
  }
  return collaborators_.previews->request(request.payload);
}

Result<Json> Core::handle_unknown(const helper_protocol::Envelope&) {
  return fail(std::string(helper_protocol::kUnknownOperation));
}

}  // namespace computer_use_helper::core
