#include "src/computer/actions/computer_act.hpp"

#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/config/identity.hpp"
#include "support/helper_protocol.hpp"

namespace computer::desktop {

namespace act_ws = platform::window_system;

namespace {

support::Status act_trusted(host::App& app, std::string_view refusal) {
  if (!desktop::permissions(app).accessibility) return support::fail(std::string(refusal));
  return support::ok();
}

// The points of a pointer action, each of which must lie in the window.
support::Status act_points_inside(const ComputerAction& action, const ComputerBounds& bounds) {
  return std::visit(
      [&](const auto& gesture) -> support::Status {
        using G = std::decay_t<decltype(gesture)>;
        if constexpr (std::is_same_v<G, ComputerAction::Click> || std::is_same_v<G, ComputerAction::Move> ||
                      std::is_same_v<G, ComputerAction::Scroll>) {
          TRY(desktop::point(bounds, gesture.x, gesture.y));
        } else if constexpr (std::is_same_v<G, ComputerAction::Drag>) {
          TRY(desktop::point(bounds, gesture.from_x, gesture.from_y));
          TRY(desktop::point(bounds, gesture.to_x, gesture.to_y));
        }
        return support::ok();
      },
      action.value);
}

// The installed entry the identifier names, and where it lies.
support::Result<act_ws::DesktopEntry> act_installed(host::App& app, std::string_view bundle_id) {
  auto system = system_of(app);
  std::optional<act_ws::DesktopEntry> found;
  for (auto& entry : system->entries())
    if (act_ws::entry_identifier(entry.id) == bundle_id) {
      found = std::move(entry);
      break;
    }
  if (!found) return support::fail(std::string(kNotInstalled));
  // The entry file must still be there, and still be the entry of this
  // identifier.
  std::error_code error;
  if (found->path.empty()) return support::fail(std::string(kNoInstalledPath));
  if (!std::filesystem::is_regular_file(found->path, error) || error)
    return support::fail(std::string(kInstalledMismatch));
  if (act_ws::entry_identifier(found->id) != bundle_id) return support::fail(std::string(kInstalledMismatch));
  return std::move(*found);
}

// Pointer and keyboard input, to be sent through the helper: every check up to
// the gate's commit, and the request that posts it.
support::Result<InputStep> act_input(host::App& app, std::string_view bundle_id, const ComputerAction& action,
                                     const Check& check, const Commit& commit) {
  const auto application = TRY(desktop::target(app, bundle_id));
  TRY_STATUS(desktop::unlocked(app));
  const auto first = TRY(desktop::input_window(app, application.pid));
  const bool is_key = std::holds_alternative<ComputerAction::Key>(action.value);
  if (!first && !is_key) return support::fail(std::string(kNoAvailableWindow));
  if (first) TRY_STATUS(act_points_inside(action, bounds_of(first->bounds)));

  TRY_STATUS(check());
  TRY_STATUS(desktop::unlocked(app));
  TRY_STATUS(desktop::still_running(*system_of(app), application));
  const auto second = TRY(desktop::input_window(app, application.pid));
  // The same window, number and bounds exactly, or no window both times.
  if (first != second) return support::fail(std::string(kInputWindowChanged));

  auto described = TRY(desktop::info(app, application));
  if (!application.launched) return support::fail(std::string(kNoLaunchIdentity));
  const double launch_seconds = static_cast<double>(*application.launched) / 1000.0;
  // Only a pointer or keyboard gesture comes this far (see `act`).
  auto gesture = input_gesture(action);
  if (!gesture) return support::fail(std::string(kActIncomplete));
  auto payload = input_payload(std::move(*gesture), first, bundle_id, launch_seconds, application.pid);

  {
    // Taken to prove the gate still admits the ticket, and let go at once: the
    // gate is not held while the helper works.
    auto permit = TRY(commit());
  }
  return InputStep{std::move(payload), std::move(described)};
}

// Opening and activating.
support::Result<ComputerActionResult> act_open(host::App& app, std::string_view bundle_id, bool activate,
                                               const Check& check, const Commit& commit) {
  auto application = desktop::target(app, bundle_id);
  if (!application) application = TRY(desktop::launch(app, bundle_id, check, commit));
  // Opening an application that runs already changes nothing about it.
  if (activate) TRY_STATUS(desktop::activate(app, *application, check, commit));
  auto described = TRY(desktop::info(app, *application));
  return ComputerActionResult{std::move(described), activate ? "activated" : "opened", std::nullopt, std::nullopt};
}

}  // namespace

std::optional<support::helper_protocol::InputAction> input_gesture(const ComputerAction& action) {
  namespace wire = support::helper_protocol;
  return std::visit(
      [](const auto& gesture) -> std::optional<wire::InputAction> {
        using G = std::decay_t<decltype(gesture)>;
        if constexpr (std::is_same_v<G, ComputerAction::Click>)
          return wire::InputAction{wire::InputClick{gesture.x, gesture.y, gesture.right}};
        else if constexpr (std::is_same_v<G, ComputerAction::Move>)
          return wire::InputAction{wire::InputMove{gesture.x, gesture.y, gesture.duration_ms}};
        else if constexpr (std::is_same_v<G, ComputerAction::Drag>)
          return wire::InputAction{
              wire::InputDrag{gesture.from_x, gesture.from_y, gesture.to_x, gesture.to_y, gesture.duration_ms}};
        else if constexpr (std::is_same_v<G, ComputerAction::Type>)
          return wire::InputAction{wire::InputType{gesture.text}};
        else if constexpr (std::is_same_v<G, ComputerAction::Key>)
          return wire::InputAction{wire::InputKey{gesture.key, gesture.modifiers}};
        else if constexpr (std::is_same_v<G, ComputerAction::Scroll>)
          return wire::InputAction{wire::InputScroll{gesture.x, gesture.y, gesture.dx, gesture.dy}};
        else
          return std::nullopt;
      },
      action.value);
}

support::helper_protocol::InputAct input_payload(support::helper_protocol::InputAction action,
                                                 const std::optional<TargetWindow>& window,
                                                 std::string_view bundle_id, double launch_seconds,
                                                 std::int32_t pid) {
  namespace wire = support::helper_protocol;
  wire::InputAct payload{.action = std::move(action),
                         .bounds = std::nullopt,
                         .bundle_id = std::string(bundle_id),
                         .launch = wire::input_number(launch_seconds),
                         .pid = pid,
                         .strict_focus = false,
                         .window_id = std::nullopt};
  if (window) {
    payload.bounds = wire::InputBounds{wire::input_number(window->bounds.x), wire::input_number(window->bounds.y),
                                       wire::input_number(window->bounds.width),
                                       wire::input_number(window->bounds.height)};
    payload.window_id = window->number;
  }
  return payload;
}

support::Result<RunningApplication> launch(host::App& app, std::string_view bundle_id, const Check& check,
                                           const Commit& commit) {
  const auto entry = TRY(act_installed(app, bundle_id));
  if (entry.path.find('\0') != std::string::npos) return support::fail(std::string(kInstalledPathInvalid));
  if (bundle_id.find('\0') != std::string_view::npos) return support::fail(std::string(kIdentityInvalid));
  const std::string identifier(bundle_id);

  const auto code = TRY(guard::deliver(
      [&]() -> support::Status {
        TRY_STATUS(check());
        TRY_STATUS(desktop::unlocked(app));
        return act_trusted(app, kLaunchTrustRevoked);
      },
      commit,
      [&] {
        const auto world = activation::world_of(app);
        return world ? activation::open(*world, entry.path.c_str(), identifier.c_str()) : activation::kFailed;
      }));
  if (code != activation::kDone) return support::fail(std::string(kNotOpened));

  const auto clock = platform::clock_of(app);
  const auto deadline = clock->now() + kLaunchWait;
  for (;;) {
    // A pass that starts at or after the deadline does not look again.
    if (clock->now() >= deadline) return support::fail(std::string(kLaunchNotReady));
    TRY_STATUS(check());
    TRY_STATUS(desktop::unlocked(app));
    if (auto found = desktop::target(app, bundle_id)) return std::move(*found);
    runtime::block_for(*clock, kLaunchPoll);
  }
}

support::Result<ActStep> act(host::App& app, std::string_view bundle_id, const ComputerAction& action,
                             const Check& check, const Commit& commit) {
  if (std::holds_alternative<ComputerAction::Perform>(action.value) ||
      std::holds_alternative<ComputerAction::SetValue>(action.value))
    return TRY(accessibility::perform(app, bundle_id, action, check, commit));

  TRY_STATUS(check());
  TRY_STATUS(act_trusted(app, kNotTrusted));
  if (std::holds_alternative<ComputerAction::Open>(action.value))
    return TRY(act_open(app, bundle_id, false, check, commit));
  if (std::holds_alternative<ComputerAction::Activate>(action.value))
    return TRY(act_open(app, bundle_id, true, check, commit));
  return TRY(act_input(app, bundle_id, action, check, commit));
}

}  // namespace computer::desktop

namespace computer {

support::Result<desktop::ActStep> act_step(host::App& app, const ActionContext& context) {
  const auto& admitted = context.admitted;
  const desktop::Check check = [&admitted] { return admitted.check(); };
  const desktop::Commit commit = [&admitted] { return admitted.commit(); };
  return desktop::act(app, admitted.bundle_id, context.action, check, commit);
}

runtime::Task<support::Result<ComputerActionResult>> computer_act(
    host::App& app, std::shared_ptr<host::Webview>, std::string bundle_id, ComputerAction action,
    std::optional<control::ComputerControlEpoch> expected_epoch) {
  if (auto invalid = valid_action(action); !invalid) co_return support::fail(invalid.error());
  auto admitted = admit(app, std::move(bundle_id), expected_epoch);
  if (!admitted) co_return support::fail(admitted.error());
  // Held from here to the answer, across the helper's work; only tried.
  auto held = ACTION.try_lock();
  if (!held) co_return support::fail(std::string(kActionBusy));
  const ActionContext context{std::move(*admitted), std::move(action)};
  const auto shared = app.shared_from_this();

  auto step = blocking_step([&] { return act_step(*shared, context); }, kActIncomplete);
  auto stepped = co_await std::move(step);
  if (!stepped) co_return support::fail(stepped.error());

  ComputerActionResult result;
  if (auto* input = std::get_if<desktop::InputStep>(&*stepped)) {
    namespace wire = support::helper_protocol;
    // The helper's answer is not read: that the input was posted is all it says.
    auto posting = computer_helper::request(std::string(wire::kInputAct.name), wire::payload_of(input->payload),
                                            context.admitted.ticket.epoch());
    if (auto posted = co_await std::move(posting); !posted) co_return support::fail(posted.error());
    // The input is posted already; a change since then still fails the action.
    if (auto still = context.admitted.check(); !still) co_return support::fail(still.error());
    result = ComputerActionResult{std::move(input->described), "posted", std::nullopt, std::nullopt};
  } else {
    result = std::get<ComputerActionResult>(std::move(*stepped));
  }
  control::record(result.application);
  co_return result;
}

}  // namespace computer
