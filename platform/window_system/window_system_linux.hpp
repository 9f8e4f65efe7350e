// The window system of a Linux desktop on X11.
//
// Windows: the window manager's _NET_CLIENT_LIST_STACKING, else (no EWMH
// manager) the root window's stacking order, both front to back. A window's
// number is its X id, its owner the process of the client that made it as the
// X server names it (X-Resource, platform/x11/client_owner.hpp; never
// _NET_WM_PID, which any client may write), its layer 0 when it is a normal
// managed window, on screen when viewable; bounds are in root coordinates. The
// foreground is the owner of _NET_ACTIVE_WINDOW, or without a manager of the
// window holding X's input focus (the status says which). Running applications
// are the owners of layer-0 windows, named by _GTK_APPLICATION_ID, else by
// WM_CLASS; their launch time is the process start (support::process_start).
// The entry those names give (entry_for) is the application's only when the
// kernel says the owner runs the entry's program (entry_program.hpp, against
// the options' program_path, else this process's PATH); a process that does not, or whose /proc cannot be
// read, is no application's and is left out, its pid in the scene's
// `unverified`.
//
// The session is logind's (org.freedesktop.login1 on the system bus): the one
// of this process (GetSessionByPID), else the user's display session. Active
// false reads as inactive, LockedHint true as locked, a Type other than "x11" or
// no session at all as unavailable. It is kept from one system-bus connection
// and followed through the login manager's change signals, as is whether the
// accessibility bus answers (desktop_bus.hpp).
//
// Every look at the display runs on one owner thread of the window system's
// own ("x11-windows") over one connection it keeps, opened at the first look
// and again after it broke; the bus calls run on another ("desktop-bus"). A
// caller waits for either at most the limit (and the owner thread's grace).
//
// Activation: _NET_ACTIVE_WINDOW for the process's frontmost normal window
// with an EWMH manager, else that window raised and focused (x11::activate).
//
// Entries: the desktop entries (*.desktop) of the "applications" folder of
// every XDG data folder ($XDG_DATA_HOME, then $XDG_DATA_DIRS), three folder
// levels deep and 512 in all; the first entry with a given desktop file ID
// wins, as the desktop's own lookup does. Hidden and NoDisplay entries and
// entries that are not applications are left out, as is the application's own.
// Icons come from the workspace at 48 pixels, each drawn once and kept while
// its entry file and the image file it was drawn from both stay as they were
// (the same device, inode, size and modification time): a replaced icon file
// (an application or icon theme update) is drawn again. An answer of no icon
// that no file decided is kept by the entry file alone, and a better-sized
// file added beside the drawn one in a theme is seen once the entry or the
// drawn file changes. The entries are read once and again only when their
// folders change (entry_catalog.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/window_system/entry_catalog.hpp"
#include "platform/window_system/desktop_bus.hpp"
#include "platform/window_system/window_system.hpp"
#include "platform/window_system/x11_desktop.hpp"
#include "platform/window_system/x11_follow.hpp"
#include "platform/workspace/workspace.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/owner_thread.hpp"

namespace platform::window_system {

// Where the Linux window system looks; the defaults are this process's desktop.
struct LinuxOptions {
  std::optional<std::string> display;                              // default: $DISPLAY
  std::optional<std::vector<std::filesystem::path>> data_folders;  // default: the XDG data folders
  std::function<Session()> session;                                 // default: logind
  std::optional<std::string> system_bus;                            // default: $DBUS_SYSTEM_BUS_ADDRESS
  std::chrono::milliseconds limit{2000};                            // one look at the display, one bus call
  // The PATH that desktop entries' bare program names are looked up on;
  // default: this process's.
  std::optional<std::string> program_path;
  std::shared_ptr<support::Clock> clock;                            // default: the system clock
};

class LinuxWindowSystem final : public WindowSystem {
 public:
  using Options = LinuxOptions;

  // Without a workspace no entry has an icon.
  explicit LinuxWindowSystem(std::shared_ptr<workspace::Workspace> workspace, Options options = {});
  // Stops the owner threads once what they were asked is done.
  ~LinuxWindowSystem() override;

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
  // Through the window's X events, on a connection kept for them (x11_follow.hpp).
  std::unique_ptr<WindowFollow> follow(std::uint64_t number, std::function<void()> changed) override;

  // What the X thread alone touches: its kept connection.
  struct XState;

 private:
  std::optional<std::string> display() const;

  // Runs `work` on the X thread with its connection to `name`, within the
  // limit; `gave_up` when it did not answer in time.
  template <class T>
  T on_display(const std::string& name, T gave_up, std::function<T(x11::DesktopConnection&)> work);
  support::Result<x11::Desktop> look();

  // The running applications of one look, and the processes whose windows
  // name an entry they were found not to run.
  struct Applications {
    std::vector<RunningApplication> running;
    std::vector<std::int32_t> unverified;
  };
  Applications applications_of(const x11::Desktop& desktop);

  std::shared_ptr<workspace::Workspace> workspace_;
  Options options_;
  std::shared_ptr<support::Clock> clock_;
  std::shared_ptr<XState> x_state_;
  EntryCatalog catalog_;
  support::owner_thread::OwnerThread x_;
  std::shared_ptr<desktop_bus::Watch> buses_;
  std::shared_ptr<x11_follow::Follower> follower_;  // of the display named at construction

  // The icons drawn, by entry file, with what the entry file and the image
  // file were when they were.
  struct KeptIcon {
    support::files::FileIdentity entry;
    std::optional<std::string> file;
    std::optional<support::files::FileIdentity> file_identity;
    std::optional<std::string> png;
  };
  // At most as many as there are entries; forgotten all at once beyond.
  static constexpr std::size_t kIconsKept = 512;
  std::mutex icons_lock_;
  std::map<std::string, KeptIcon> icons_;
};

// The session rule: no session, an unreadable property or a Type other than
// "x11" is unavailable; then Active false is inactive, LockedHint true locked.
Session session_of(const LogindSession& facts);

}  // namespace platform::window_system
