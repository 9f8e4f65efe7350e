// The helper's facilities, chosen once at start from its bundle's Info.plist:
// the desktop it runs in ("linux"), or fakes ("fake") for tests. The window
// system and the accessibility facility are the main program's own; the
// permission probes and the input poster are the helper's.
#pragma once

#include <functional>
#include <memory>

#include "helper/capture/capture_source.hpp"
#include "helper/input/input.hpp"
#include "helper/panels/panels.hpp"
#include "helper/base/permissions.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/window_system/window_system.hpp"
#include "support/clock.hpp"
#include "support/helper_info.hpp"
#include "support/result.hpp"

namespace computer_use_helper::facilities {

struct HelperFacilities {
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<permissions::Permissions> permissions;
  std::shared_ptr<platform::window_system::WindowSystem> window_system;
  std::shared_ptr<platform::accessibility::Accessibility> accessibility;
  std::shared_ptr<input::Input> input;
  std::shared_ptr<panels::Panels> panels;
  // The window capture's source of windows and frames.
  std::shared_ptr<capture_source::CaptureSource> capture;
  // Pauses an action's thread between its steps (seconds).
  std::function<void(double)> wait;
};

// The desktop session: the X display's windows, AT-SPI, XTest, the system
// clock; the session as logind says, or taken as active when asked (a private
// display without logind).
HelperFacilities desktop_facilities(bool assume_active_session = false);

// The fakes for a test are made by fake_world.hpp (over a scripted desktop, or
// an empty one).

}  // namespace computer_use_helper::facilities
