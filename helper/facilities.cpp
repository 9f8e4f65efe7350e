/*
 * Fills a HelperFacilities, either with the desktop's own services or with fakes that need no
 * desktop. Each function makes new facility objects where it constructs them here, and keeps no
 * state between calls.
 */
#include "helper/facilities.hpp"

#include "helper/input_recording.hpp"
#include "helper/input_xtest.hpp"
#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/accessibility/accessibility_linux.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "platform/window_system/window_system_linux.hpp"

namespace computer_use_helper {

HelperFacilities desktop_facilities() {
  HelperFacilities out;
  out.clock = support::Clock::system();
  out.permissions = make_desktop_permissions();
  // No workspace: the helper shows no application's icon.
  out.window_system = std::make_shared<platform::window_system::LinuxWindowSystem>(nullptr);
  out.accessibility = platform::accessibility::linux_accessibility();
  out.input = std::make_shared<XTestInput>();
  return out;
}

HelperFacilities fake_facilities(const support::helper_info::FakePermissions& permissions) {
  HelperFacilities out;
  // This one manual clock is both the facilities' clock and the one given to the fake
  // accessibility, so the two share one time. With separate clocks, advancing one would leave the
  // other behind.
  auto clock = std::make_shared<support::ManualClock>();
  out.clock = clock;
  out.permissions = make_fake_permissions(permissions);
  out.window_system = std::make_shared<platform::window_system::FakeWindowSystem>();
  out.accessibility = std::make_shared<platform::accessibility::FakeAccessibility>(clock);
  out.input = std::make_shared<RecordingInput>();
  return out;
}

}  // namespace computer_use_helper
