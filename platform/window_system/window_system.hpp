// The desktop's window system as Computer Use sees it: the on-screen windows
// front to back, the desktop session, the running applications and the one in
// front, the two permission probes, the installed applications' desktop entries
// and their icons. Every call asks the system afresh and keeps no state; none
// fails the process, whatever the display does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace platform::window_system {

// A window's rectangle in global points: the origin at the top-left corner of
// the screen, y growing downwards.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Bounds&) const = default;
};

// The layer of a normal managed application window; anything else (docks,
// panels, desktop, override-redirect pop-ups) has another layer.
inline constexpr std::int64_t normal_layer = 0;

// One row of the window list.
struct Window {
  std::uint64_t number = 0;            // the system's window number (the X window id)
  std::optional<std::int64_t> owner;   // the owning process id as the system names it, none when it cannot
  std::int64_t layer = normal_layer;
  bool on_screen = false;              // mapped and viewable
  Bounds bounds;
  bool operator==(const Window&) const = default;
};

// The desktop session of the user running this process.
enum class Session {
  active,       // the user's unlocked session in front
  inactive,     // a session that is not the one in front (another user's, a switched-away seat)
  locked,       // the screen locker holds it
  unavailable,  // no session, or one whose windows this facility cannot see
};
std::string_view session_name(Session session);

// A running application: a process owning at least one managed window.
struct RunningApplication {
  std::int32_t pid = 0;
  std::string application_id;             // the window's application id, else its WM_CLASS class
  std::optional<std::string> entry;       // the desktop file ID of its installed entry, when one matches
  std::optional<std::int64_t> launched;   // process start, milliseconds since the Unix epoch
  bool operator==(const RunningApplication&) const = default;
};

// An installed application's desktop entry.
struct DesktopEntry {
  std::string id;     // the desktop file ID ("org.gnome.Calculator.desktop"; "kde-foo.desktop" for kde/foo.desktop)
  std::string name;   // its Name, else the file ID without ".desktop"
  std::string path;   // the entry file
  // Its TryExec and Exec keys as written (after the key file's unescaping);
  // empty when absent. They name the program a window's process must run to
  // be this entry's application (entry_program.hpp).
  std::string try_exec = {};
  std::string exec = {};
  bool operator==(const DesktopEntry&) const = default;
};

// What the facility can see of the desktop, for the status.
struct Status {
  bool display = false;         // an X display is open
  bool window_manager = false;  // an EWMH window manager answers
  std::string detail;           // one sentence for people
  bool operator==(const Status&) const = default;
};

// The application's own desktop entry; it is never listed.
inline constexpr std::string_view own_entry = "edu.orvella.desk.desktop";

// The limits of the search for desktop entries: folders at depth 0, 1 and 2
// below each "applications" folder, and 512 entries over all data folders.
inline constexpr int entry_depth_limit = 3;
inline constexpr std::size_t entry_count_limit = 512;

// An icon: a PNG of 48 × 48 pixels of at most 16,384 bytes; larger ones are
// dropped, never cut.
inline constexpr int icon_pixels = 48;
inline constexpr std::size_t icon_bytes_limit = 16384;

// The windows, the running applications and the one in front, as one look
// at the desktop saw them.
struct Scene {
  std::vector<Window> windows;
  std::vector<RunningApplication> running;
  std::optional<std::int32_t> foreground;
  // The processes whose windows name an installed application (by their
  // class or application id) that the process was found not to run: no
  // application's, and so absent from `running`.
  std::vector<std::int32_t> unverified = {};
  bool operator==(const Scene&) const = default;
};

// A window followed through the system's events (WindowSystem::follow).
// Dropping it ends the following: no call of its `changed` begins after the
// destructor returns.
class WindowFollow {
 public:
  virtual ~WindowFollow() = default;
  // Whether the events still come; false once the system lost them (the
  // caller then looks again instead).
  virtual bool following() const { return true; }
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  virtual Status status() = 0;

  // The windows front to back, on screen or not. Fails when no window list can
  // be had (no display).
  virtual support::Result<std::vector<Window>> windows() = 0;

  virtual Session session() = 0;

  // One record per process with a managed window, frontmost first. A process
  // whose window names an installed entry is that entry's application only
  // when the system can tell it runs the entry's program; otherwise it is not
  // listed.
  virtual std::vector<RunningApplication> running() = 0;
  // Whether `application`, as `running` gave it, has not ended since. By
  // default: it is still in the running list.
  virtual bool still_running(const RunningApplication& application);

  // The process of the application in front, or none.
  virtual std::optional<std::int32_t> foreground() = 0;
  // windows(), running() and foreground() together, from one look where the
  // system allows it (by default: the three calls). Fails as windows() does.
  virtual support::Result<Scene> scene();

  // Whether the accessibility bus answers, and whether an image of the screen
  // can be read.
  virtual bool accessibility_answers() = 0;
  virtual bool screen_readable() = 0;

  // The installed applications' entries, without the application's own, in the
  // order found (later data folders' duplicates do not replace earlier ones).
  virtual std::vector<DesktopEntry> entries() = 0;

  // The entry's icon as PNG bytes (see icon_pixels and icon_bytes_limit), or none.
  virtual std::optional<std::string> icon_png(const DesktopEntry& entry) = 0;

  // Calls `changed`, from a thread of the system's, whenever window `number`
  // or a window it sits in is moved, resized, unmapped, destroyed or
  // reparented, or the window has a property changed, until the handle is
  // dropped; the events are selected before it returns. None when the system
  // cannot follow the window (by default): the caller then looks again instead.
  virtual std::unique_ptr<WindowFollow> follow(std::uint64_t number, std::function<void()> changed);

  // Asks for the frontmost normal window of `pid` to be brought forward and
  // focused, and returns once the request is sent: whether it lands is the
  // window manager's decision, seen later in foreground(). Fails when the
  // process has no such window or the request cannot be made.
  virtual support::Status activate(std::int32_t pid) = 0;
};

// An entry's application identifier: its desktop file ID, ".desktop" kept, so
// a one-word entry still has the dotted form identifiers need.
std::string entry_identifier(std::string_view desktop_file_id);

}  // namespace platform::window_system
