// The identity of the application and window an "input." request is for, as
// the main application observed it, and the checks that it is still the one on
// screen before anything is posted:
// - `ComputerInputTarget::parse`: strict reading of the payload's top level
//   ("bundleId", "pid", "launch", "strictFocus", "windowId", "bounds"); the
//   first failing check decides the text.
// - `verify`: Accessibility trust, the active desktop session, the target's
//   window owned by the target's process as the window system names owners
//   (the X server's word, not the window's properties), the running
//   application with the target's pid (a process whose windows name an
//   application it does not run is none), and `matches` over the on-screen
//   window list.
// - `matches`: pure; the application identity, the strict focus policy and
//   the window being the application's frontmost usable window, unmoved and
//   not confusable with another window of the same application.
// - `ComputerInputFocus::read`: the bounded accessibility read of the focused
//   field and window, with the field's ancestry checked up to the application.
// No refusal quotes the payload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "helper/desktop/facilities.hpp"
#include "helper/input/input_plan.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/window_system/window_system.hpp"
#include "support/result.hpp"

namespace computer_use_helper::input_target {

using Json = nlohmann::json;

inline constexpr std::string_view kTargetRequiresIdentity = "Computer input requires an application identity";
inline constexpr std::string_view kTargetInvalidProcess = "Computer input has an invalid process identity";
inline constexpr std::string_view kTargetInvalidFocusPolicy = "Computer input has an invalid focus policy";
inline constexpr std::string_view kTargetInvalidWindow = "Computer input has an invalid window identity";
inline constexpr std::string_view kTargetInvalidGeometry = "Computer input has invalid window geometry";
inline constexpr std::string_view kTargetIncompleteWindow = "Computer input has incomplete window identity";
inline constexpr std::string_view kTargetAllowAccessibility =
    "Allow Accessibility for Orvella Computer Use in System Settings";
inline constexpr std::string_view kTargetDesktopSession =
    "Computer access requires your unlocked, active desktop session";
// The server names another process (or none) as the target window's owner,
// or the target's process has windows naming an application it does not run.
inline constexpr std::string_view kTargetOwnerUnverified =
    "The window's owner could not be verified as the selected application";

inline constexpr std::string_view kFocusCannotBound = "Could not bound the input target check";
inline constexpr std::string_view kFocusTimedOut = "The input target check timed out";
inline constexpr std::string_view kFocusUnverified = "The input target could not be verified";
inline constexpr std::string_view kFocusUnavailable = "The focused input target is unavailable";
inline constexpr std::string_view kFocusOtherApplication = "The input target belongs to a different application";
inline constexpr std::string_view kFocusGeometryUnavailable = "The focused window geometry is unavailable";
inline constexpr std::string_view kFocusOtherWindow = "The input field belongs to a different window";
inline constexpr std::string_view kFocusAmbiguous = "The input target ancestry is ambiguous";
inline constexpr std::string_view kFocusSecure = "Secure accessibility content is not available";
inline constexpr std::string_view kFocusTooDeep = "The input target ancestry is too deep to verify";
inline constexpr std::string_view kFocusNotEditable =
    "Focus a supported editable text field before typing from a device";

// Limits of the checks.
inline constexpr std::size_t kTargetBundleBytes = 256;
inline constexpr std::size_t kTargetRowsLimit = 10'000;
inline constexpr double kTargetMinimumWidth = 80;
inline constexpr double kTargetMinimumHeight = 60;
inline constexpr double kFocusMessagingTimeout = 0.06;
inline constexpr double kFocusReadSeconds = 0.5;
// The field and at most this many ancestors are examined.
inline constexpr int kFocusAncestorsLimit = 12;

struct ComputerInputTarget {
  std::string bundle;
  std::int32_t pid = 0;
  double launch = 0;  // seconds since 1970
  std::optional<std::uint32_t> window;
  std::optional<input_action::ComputerInputRect> bounds;  // present exactly when `window` is
  bool strict_focus = false;

  static support::Result<ComputerInputTarget> parse(const Json& payload);

  // What the window list and the running application say now. On success,
  // the process in front as the same look saw it (none when nothing is).
  support::Result<std::optional<std::int32_t>> verify(const facilities::HelperFacilities& facilities) const;

  // Whether the observed facts still name this target (see the file comment).
  bool matches(const std::optional<std::string>& observed_bundle, std::int32_t observed_pid,
               std::optional<double> observed_launch, std::optional<std::int32_t> foreground,
               std::span<const platform::window_system::Window> rows) const;

  input_plan::ComputerInputWindowIdentity identity() const { return {pid, launch, window, bounds}; }

  friend bool operator==(const ComputerInputTarget&, const ComputerInputTarget&) = default;
};

// The focused field and the focused window of the target application.
class ComputerInputFocus {
 public:
  using Element = platform::accessibility::Element;

  ComputerInputFocus(Element field, Element window) : field_(std::move(field)), window_(std::move(window)) {}

  // The bounded read (0.5 s on `clock`, 0.06 s per message); `editable`
  // demands an enabled, focused text field whose value can be set.
  static support::Result<ComputerInputFocus> read(const ComputerInputTarget& target, bool editable,
                                                  std::shared_ptr<platform::accessibility::Accessibility> accessibility,
                                                  const support::Clock& clock);
  static support::Result<ComputerInputFocus> read(const ComputerInputTarget& target, bool editable,
                                                  const facilities::HelperFacilities& facilities);

  const Element& field() const { return field_; }
  const Element& window() const { return window_; }
  // The same field and the same window (elements are equal exactly when they
  // name the same object).
  bool same(const ComputerInputFocus& other) const { return field_ == other.field_ && window_ == other.window_; }

 private:
  Element field_;
  Element window_;
};

}  // namespace computer_use_helper::input_target
