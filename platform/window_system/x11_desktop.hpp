// Looks at an X display over one kept connection (platform/x11): its top-level
// windows front to back with the facts the window system needs, the active
// window and the input focus; activation; whether the screen can be read. A
// `DesktopConnection` belongs to one thread (the window system's X thread),
// keeps its connection from the first use, opens it again after it broke, and
// catches every X error in an error section, so that a window gone between
// two requests or a connection that breaks never ends the process.
//
// A look is kept while the X events of what it read say nothing changed: each
// look selects the events of the root (its children's structure, its
// properties, the focus) and of every window it reads (structure, properties,
// focus), before it reads them. The next look costs one round trip: the server
// has then sent every event of a change made before it, and when none of them
// outdates the kept look (see `outdates`), that look is the answer; otherwise
// the display is read again. A property change outdates the look only when it
// is one of the properties the look reads; focus events that only follow the
// pointer or a grab do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/window_system/window_system.hpp"
#include "platform/window_system/x11_window_image.hpp"
#include "platform/x11/connection.hpp"

// Xlib's event (this header does not include Xlib).
union _XEvent;

namespace platform::window_system::x11 {

struct WindowFacts {
  std::uint64_t id = 0;
  // The process of the client that made the window, as the X server names it
  // (platform/x11/client_owner.hpp); none when it cannot. _NET_WM_PID, which
  // any client may write, is not read.
  std::optional<std::int64_t> pid;
  std::int64_t layer = normal_layer;
  bool viewable = false;
  Bounds bounds;                          // in root coordinates
  std::optional<std::string> application_id;  // _GTK_APPLICATION_ID
  std::optional<std::string> wm_instance;     // WM_CLASS, first part
  std::optional<std::string> wm_class;        // WM_CLASS, second part
};

struct Desktop {
  bool window_manager = false;            // an EWMH manager answers _NET_SUPPORTING_WM_CHECK
  bool client_list = false;               // the windows came from _NET_CLIENT_LIST_STACKING
  std::vector<WindowFacts> windows;       // front to back, at most the limit asked
  std::optional<std::uint64_t> active;    // _NET_ACTIVE_WINDOW
  std::optional<std::uint64_t> focus;     // the top-level window holding the input focus
};

// The properties a look reads, interned on `display`: a change of any other
// property of a window changes nothing a look answers.
std::vector<std::uint64_t> looked_properties(_XDisplay* display);

class DesktopConnection {
 public:
  // `display` is the display's name (":N").
  explicit DesktopConnection(std::string display);
  ~DesktopConnection();
  DesktopConnection(const DesktopConnection&) = delete;
  DesktopConnection& operator=(const DesktopConnection&) = delete;

  // One look: at most `limit` windows, the frontmost ones; the kept look when
  // no event since it says the desktop changed. Fails when the display cannot
  // be opened or the connection breaks.
  support::Result<Desktop> read_desktop(std::size_t limit);

  // Reads the events that have come in (without waiting); one that outdates
  // the kept look drops it. For a loop that waits on `descriptor()`.
  void take_events();
  // The open connection's descriptor, for a loop to wait on; -1 when none is
  // open or it broke.
  int descriptor() const;
  // How many looks read the display, not counting those the kept look answered.
  std::uint64_t looks_read() const { return looks_read_; }

  // Brings the frontmost normal window of `pid` forward: with an EWMH manager
  // a _NET_ACTIVE_WINDOW request (as a pager sends it, so that focus-stealing
  // prevention lets it through), without one the window raised and given the
  // input focus. Fails when the display cannot be used or `pid` has no such
  // window.
  support::Status activate(std::int64_t pid);

  // Whether a one-pixel image of the root window can be read.
  bool image_readable();

  const platform::x11::Connection& connection() const { return connection_; }

  struct Atoms;

 private:
  // The open display with its atoms interned, or why there is none.
  support::Result<_XDisplay*> open();
  // Reads the events queued (and, with `read`, those waiting on the
  // connection) and drops the kept look when one outdates it.
  void take_queued(_XDisplay* display, bool read);
  // Whether `event` tells only of an override-redirect child of the root (a
  // menu, a tooltip, an overlay) while the kept look came from the manager's
  // client list, which never lists one: its map, move, restack, unmap or end
  // changes nothing that look read. Learns which children are such windows
  // from their creation, map, configure and reparent events.
  bool of_an_unlisted_overlay(const _XEvent& event);

  platform::x11::Connection connection_;
  std::unique_ptr<Atoms> atoms_;
  std::uint64_t atoms_generation_ = 0;
  // The last look, while no event has outdated it, and what it was asked.
  std::optional<Desktop> kept_;
  std::size_t kept_limit_ = 0;
  std::uint64_t kept_generation_ = 0;
  std::uint64_t looks_read_ = 0;
  // The root's override-redirect children seen in its events, of this
  // connection (at most kOverlaysKept; forgotten all at once beyond).
  std::unordered_set<std::uint64_t> overlays_;
};

// One window read again and again on one connection of the reader's own, kept
// open from the first read to the reader's end, with its shared-memory
// segments while the window keeps its size (x11_window_image.hpp). A read
// fails when the display cannot be opened or the connection broke; a reader
// whose connection broke stays failed. Use it from one thread at a time.
class WindowReader {
 public:
  WindowReader(std::string display, std::uint64_t window);
  ~WindowReader();
  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;

  // The window's pixels into `out` (its buffer reused), or why there are none.
  support::Result<std::optional<WindowReadFailure>> read(WindowPixels& out);
  // The window's pixels as a new frame into `out`, or why there are none.
  support::Result<std::optional<WindowReadFailure>> read(WindowFrame& out);

 private:
  template <typename Out>
  support::Result<std::optional<WindowReadFailure>> read_into(Out& out);
  platform::x11::Connection connection_;
  std::uint64_t window_;
  std::unique_ptr<WindowImageReader> image_;
  volatile bool failed_ = false;  // an X error during the image reader's current step
  bool broken_ = false;
};

}  // namespace platform::window_system::x11
