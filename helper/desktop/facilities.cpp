#include "helper/desktop/facilities.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "helper/capture/capture_x11.hpp"
#include "helper/input/input_xtest.hpp"
#include "platform/accessibility/accessibility_linux.hpp"
#include "platform/window_system/entry_program.hpp"
#include "platform/window_system/window_system_linux.hpp"

namespace computer_use_helper::facilities {

HelperFacilities desktop_facilities(bool assume_active_session) {
  HelperFacilities out;
  out.clock = support::Clock::system();
  out.wait = [](double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  out.permissions = permissions::make_desktop_permissions();
  // No workspace: the helper shows no application's icon.
  platform::window_system::LinuxOptions options;
  if (assume_active_session) options.session = [] { return platform::window_system::Session::active; };
  // The helper's own PATH is fixed; the programs desktop entries name are
  // looked up where the session's launchers look, on the PATH its parent (the
  // application, checked at the start) was started with.
  options.program_path = platform::window_system::process_environment_value(::getppid(), "PATH");
  out.window_system = std::make_shared<platform::window_system::LinuxWindowSystem>(nullptr, std::move(options));
  out.accessibility = platform::accessibility::linux_accessibility();
  out.input = std::make_shared<input_xtest::XTestInput>();
  out.panels = panels::display_panels();
  const char* display = std::getenv("DISPLAY");
  out.capture = std::make_shared<capture_x11::X11CaptureSource>(out.window_system, display != nullptr ? display : "");
  return out;
}

}  // namespace computer_use_helper::facilities
