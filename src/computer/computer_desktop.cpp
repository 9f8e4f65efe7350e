#include "src/computer/computer_desktop.hpp"

#include "host/app.hpp"
#include "platform/facilities.hpp"

namespace computer::desktop {

namespace {

std::shared_ptr<platform::window_system::WindowSystem> window_system_of(host::App& app) {
  auto facilities = app.try_state<platform::Facilities>();
  return facilities ? facilities->window_system : nullptr;
}

}  // namespace

ComputerDesktopSession desktop_session(host::App& app) {
  auto system = window_system_of(app);
  if (!system) return ComputerDesktopSession::unavailable;
  switch (system->session()) {
    case platform::window_system::Session::active:
      return ComputerDesktopSession::active;
    case platform::window_system::Session::locked:
      return ComputerDesktopSession::locked;
    case platform::window_system::Session::inactive:
    case platform::window_system::Session::unavailable:
      break;
  }
  return ComputerDesktopSession::unavailable;
}

ComputerStatus permissions(host::App& app) {
  ComputerStatus status;
  if (auto system = window_system_of(app)) {
    status.screen_recording = system->screen_readable();
    status.accessibility = system->accessibility_answers();
  }
  status.desktop_session = desktop_session(app);
  return status;
}

}  // namespace computer::desktop
