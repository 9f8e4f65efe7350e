// One look at an X display: its top-level windows front to back with the facts
// the window system needs, the active window and the input focus. Every call
// opens its own connection, holds Xlib's process-wide error handlers only for
// itself, and survives X errors and a connection that breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/window_system/window_system.hpp"
#include "platform/window_system/x11_window_image.hpp"

namespace platform::window_system::x11 {

struct WindowFacts {
  std::uint64_t id = 0;
  std::optional<std::int64_t> pid;        // _NET_WM_PID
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

// Reads `display` (":N"); at most `limit` windows, the frontmost ones. Fails
// when the display cannot be opened or breaks.
support::Result<Desktop> read_desktop(const std::string& display, std::size_t limit);

// Brings the frontmost normal window of `pid` forward: with an EWMH manager a
// _NET_ACTIVE_WINDOW request (as a pager sends it, so that focus-stealing
// prevention lets it through), without one the window raised and given the
// input focus. Fails when the display cannot be used or `pid` has no such window.
support::Status activate(const std::string& display, std::int64_t pid);

// Whether a one-pixel image of the root window can be read.
bool image_readable(const std::string& display);

// One window's pixels (x11_window_image.hpp), read on a connection of its
// own. Fails when the display cannot be opened or breaks.
support::Result<std::variant<WindowPixels, WindowReadFailure>> read_window(const std::string& display,
                                                                           std::uint64_t window);

// One window read again and again on one connection of the reader's own, kept
// open from the first read to the reader's end, with one shared-memory
// segment while the window keeps its size (x11_window_image.hpp). A read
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

 private:
  std::string display_name_;
  std::uint64_t window_;
  _XDisplay* display_ = nullptr;
  std::unique_ptr<WindowImageReader> image_;
  bool broken_ = false;
};

// Xlib's error handlers belong to the whole process: every piece of code that
// sets them (these looks, the helper's input poster) holds this one lock from
// setting them to putting the previous ones back, so no handler of one can be
// left in place, or the fatal default restored, under another.
std::mutex& error_handler_lock();

}  // namespace platform::window_system::x11
