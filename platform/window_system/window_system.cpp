#include "platform/window_system/window_system.hpp"

namespace platform::window_system {

std::string_view session_name(Session session) {
  switch (session) {
    case Session::active: return "active";
    case Session::inactive: return "inactive";
    case Session::locked: return "locked";
    case Session::unavailable: return "unavailable";
  }
  return "unavailable";
}

bool WindowSystem::still_running(const RunningApplication& application) {
  for (const auto& running : this->running())
    if (running.pid == application.pid) return true;
  return false;
}

support::Result<Scene> WindowSystem::scene() {
  auto windows = TRY(this->windows());
  return Scene{std::move(windows), running(), foreground()};
}

std::unique_ptr<WindowFollow> WindowSystem::follow(std::uint64_t, std::function<void()>) { return nullptr; }

std::string entry_identifier(std::string_view desktop_file_id) { return std::string(desktop_file_id); }

}  // namespace platform::window_system
