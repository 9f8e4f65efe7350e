// The window system of a Linux desktop on X11.
//
// Windows: the window manager's _NET_CLIENT_LIST_STACKING, else (no EWMH
// manager) the root window's stacking order, both front to back. A window's
// number is its X id, its owner its _NET_WM_PID, its layer 0 when it is a normal
// managed window, on screen when viewable; bounds are in root coordinates. The
// foreground is the owner of _NET_ACTIVE_WINDOW, or without a manager of the
// window holding X's input focus (the status says which). Running applications
// are the owners of layer-0 windows, named by _GTK_APPLICATION_ID, else by
// WM_CLASS; their launch time is the process start (support::process_start).
//
// The session is logind's (org.freedesktop.login1 on the system bus): the one
// of this process (GetSessionByPID), else the user's display session. Active
// false reads as inactive, LockedHint true as locked, a Type other than "x11" or
// no session at all as unavailable. Every bus call has a time limit and starts
// no service.
//
// Activation: _NET_ACTIVE_WINDOW for the process's frontmost normal window
// with an EWMH manager, else that window raised and focused (x11::activate).
//
// Entries: the desktop entries (*.desktop) of the "applications" folder of
// every XDG data folder ($XDG_DATA_HOME, then $XDG_DATA_DIRS), three folder
// levels deep and 512 in all; the first entry with a given desktop file ID
// wins, as the desktop's own lookup does. Hidden and NoDisplay entries and
// entries that are not applications are left out, as is the application's own.
// Icons come from the workspace at 48 pixels.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/window_system/window_system.hpp"
#include "platform/window_system/x11_desktop.hpp"
#include "platform/workspace/workspace.hpp"

namespace platform::window_system {

// Where the Linux window system looks; the defaults are this process's desktop.
struct LinuxOptions {
  std::optional<std::string> display;                              // default: $DISPLAY
  std::optional<std::vector<std::filesystem::path>> data_folders;  // default: the XDG data folders
  std::function<Session()> session;                                 // default: logind
  std::chrono::milliseconds limit{2000};                            // one look at the display, one bus call
};

class LinuxWindowSystem final : public WindowSystem {
 public:
  using Options = LinuxOptions;

  // Without a workspace no entry has an icon.
  explicit LinuxWindowSystem(std::shared_ptr<workspace::Workspace> workspace, Options options = {});

  Status status() override;
  support::Result<std::vector<Window>> windows() override;
  Session session() override;
  std::vector<RunningApplication> running() override;
  // Asks the process table, not the display: the same process (its start
  // time, when it was known) still exists.
  bool still_running(const RunningApplication& application) override;
  std::optional<std::int32_t> foreground() override;
  // One look at the display for all three.
  support::Result<Scene> scene() override;
  bool accessibility_answers() override;
  bool screen_readable() override;
  std::vector<DesktopEntry> entries() override;
  std::optional<std::string> icon_png(const DesktopEntry& entry) override;
  support::Status activate(std::int32_t pid) override;

 private:
  std::optional<std::string> display() const;

  // The running applications of one look.
  std::vector<RunningApplication> running_of(const x11::Desktop& desktop);

  std::shared_ptr<workspace::Workspace> workspace_;
  Options options_;
};

// What logind says of a session; `found` false when there is none.
struct LogindSession {
  bool found = false;
  std::optional<bool> active;
  std::optional<bool> locked;
  std::optional<std::string> type;
};

// The session rule: no session, an unreadable property or a Type other than
// "x11" is unavailable; then Active false is inactive, LockedHint true locked.
Session session_of(const LogindSession& facts);

// The desktop entries below `folders`' "applications" folders (see above),
// exposed for tests that build their own folders.
std::vector<DesktopEntry> find_entries(const std::vector<std::filesystem::path>& folders);

// The XDG data folders of this process's environment, in lookup order.
std::vector<std::filesystem::path> xdg_data_folders();

}  // namespace platform::window_system
