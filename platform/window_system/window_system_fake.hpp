// A scripted window system for tests and for `orvella-dev session
// --window-system FILE`: it answers from a world that the test sets, or that a
// world file describes, and records only the activations it was asked for.
//
// A world file is one JSON object, every member optional, no other member
// allowed:
//
//   {"display": true, "windowManager": true, "session": "active",
//    "windows": [{"number": 4194310, "owner": 812, "layer": 0, "onScreen": true,
//                 "bounds": {"x": 10, "y": 20, "width": 640, "height": 480}}],
//    "noWindowList": false,
//    "running": [{"pid": 812, "applicationId": "org.example.Notes",
//                 "entry": "org.example.Notes.desktop", "launched": 1766000000000}],
//    "foreground": 812, "accessibility": true, "screenReadable": true,
//    "entries": [{"id": "org.example.Notes.desktop", "name": "Notes", "path": "/usr/share/applications/org.example.Notes.desktop"}]}
#pragma once

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/window_system/window_system.hpp"

namespace platform::window_system {

struct World {
  Status status{true, true, "a scripted desktop"};
  std::optional<std::vector<Window>> windows = std::vector<Window>{};  // none: the system gives no list
  Session session = Session::active;
  std::vector<RunningApplication> running;
  std::optional<std::int32_t> foreground;
  bool accessibility = true;
  bool screen_readable = true;
  std::vector<DesktopEntry> entries;
  std::map<std::string, std::string> icons;  // desktop file ID -> PNG bytes
  // activate(pid): refused with this text when set; otherwise a pid among
  // `running` is accepted and, when `activation_moves_foreground`, put in front.
  std::optional<std::string> activation_failure;
  bool activation_moves_foreground = true;
  // follow(): windows are followed (every change() tells each follow), or not.
  bool follows_windows = true;
};

// The most a world file may hold.
inline constexpr std::size_t world_file_bytes_limit = 4 << 20;
inline constexpr std::size_t world_windows_limit = 20000;

// Reads a world from its JSON text: strict (no duplicate or unknown member, the
// right type everywhere), bounded, and failing with what was wrong.
support::Result<World> parse_world(std::string_view text);
support::Result<World> load_world(const std::filesystem::path& file);

class FakeWindowSystem final : public WindowSystem {
 public:
  FakeWindowSystem() = default;
  explicit FakeWindowSystem(World world) : world_(std::move(world)) {}

  void set_world(World world);
  // Changes the world in place under the fake's lock, then tells every
  // follow, as a window's events would.
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard hold(mutex_);
      f(world_);
    }
    tell_follows();
  }

  Status status() override;
  support::Result<std::vector<Window>> windows() override;
  Session session() override;
  std::vector<RunningApplication> running() override;
  std::optional<std::int32_t> foreground() override;
  bool accessibility_answers() override;
  bool screen_readable() override;
  std::vector<DesktopEntry> entries() override;
  std::optional<std::string> icon_png(const DesktopEntry& entry) override;
  support::Status activate(std::int32_t pid) override;
  std::unique_ptr<WindowFollow> follow(std::uint64_t number, std::function<void()> changed) override;

  // The pids activate() was asked for, accepted or not, in order.
  std::vector<std::int32_t> activated() const;
  // How many times the window list was asked for.
  std::size_t window_looks() const;
  // The follows not dropped yet.
  std::size_t follows() const;

 private:
  class Follow;
  void tell_follows();

  mutable std::mutex mutex_;
  World world_;
  std::vector<std::int32_t> activated_;
  std::size_t window_looks_ = 0;
  // Held while a follow is told and while one is dropped.
  mutable std::mutex follows_mutex_;
  std::map<std::uint64_t, std::function<void()>> follows_;
  std::uint64_t next_follow_ = 1;
};

}  // namespace platform::window_system
