#include <array>
#include <algorithm>
#include "platform/window_system/x11_desktop.hpp"

#include <csetjmp>
#include <memory>
#include <mutex>

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/window_system/x11_tree.hpp"
#include "platform/window_system/x11_window_image.hpp"

namespace platform::window_system::x11 {

namespace {

// Xlib's error handlers are process-wide: one look at a time, its errors (a
// window gone between two requests) ignored instead of ending the process. A
// connection that breaks makes Xlib call the exit handler, which jumps back to
// the look; nothing between the jump's start and an Xlib call owns a resource
// that the jump would skip.
std::jmp_buf x_look_broke;
int ignore_error(Display*, XErrorEvent*) { return 0; }
int ignore_io_error(Display*) { return 0; }
void escape_io_exit(Display*, void*) { std::longjmp(x_look_broke, 1); }

// A text property (at most 4 KiB), or nothing.
void read_text(Display* display, ::Window window, Atom property, std::optional<std::string>& out,
               std::optional<std::string>* second = nullptr) {
  out.reset();
  if (second) second->reset();
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 8) {
    const auto* text = reinterpret_cast<const char*>(data);
    const std::string_view all(text, count);
    const auto first_end = std::min(all.find('\0'), all.size());
    if (first_end > 0) out.emplace(all.substr(0, first_end));
    if (second && first_end < all.size()) {
      auto rest = all.substr(first_end + 1);
      rest = rest.substr(0, std::min(rest.find('\0'), rest.size()));
      if (!rest.empty()) second->emplace(rest);
    }
  }
  if (data != nullptr) XFree(data);
}

struct Atoms {
  Atom client_list_stacking, active_window, supporting_wm_check, wm_pid, gtk_application_id, wm_class, window_type,
      type_normal, type_dialog, type_desktop, type_dock, utf8_string, frame_extents;
};

// A window's layer: 0 for normal and dialog windows (and those that name no
// type), the desktop below, docks above, every other type and override-redirect
// pop-ups above those.
std::int64_t layer_of(Display* display, ::Window window, const Atoms& atoms, bool override_redirect,
                      std::vector<unsigned long>& scratch) {
  if (override_redirect) return 3;
  read_cardinals(display, window, atoms.window_type, XA_ATOM, scratch);
  if (scratch.empty()) return normal_layer;
  const auto type = scratch.front();
  if (type == atoms.type_normal || type == atoms.type_dialog) return normal_layer;
  if (type == atoms.type_desktop) return -1;
  if (type == atoms.type_dock) return 2;
  return 1;
}


void look(Display* display, Desktop& out, std::size_t limit, std::vector<unsigned long>& scratch,
          std::vector<unsigned long>& order) {
  const ::Window root = DefaultRootWindow(display);
  Atoms atoms{};
  atoms.client_list_stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
  atoms.active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  atoms.supporting_wm_check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  atoms.wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  atoms.gtk_application_id = XInternAtom(display, "_GTK_APPLICATION_ID", False);
  atoms.wm_class = XA_WM_CLASS;
  atoms.window_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  atoms.type_normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  atoms.type_dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  atoms.type_desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  atoms.type_dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
  atoms.utf8_string = XInternAtom(display, "UTF8_STRING", False);
  atoms.frame_extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);

  // A manager answers when the root names a check window that names itself.
  read_cardinals(display, root, atoms.supporting_wm_check, XA_WINDOW, scratch);
  if (!scratch.empty()) {
    const auto check = scratch.front();
    read_cardinals(display, check, atoms.supporting_wm_check, XA_WINDOW, scratch);
    out.window_manager = !scratch.empty() && scratch.front() == check;
  }

  // Bottom to top in both sources.
  if (out.window_manager) read_cardinals(display, root, atoms.client_list_stacking, XA_WINDOW, order);
  out.client_list = out.window_manager && !order.empty();
  if (!out.client_list) {
    order.clear();
    ::Window found_root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &found_root, &parent, &children, &count) && children != nullptr)
      order.assign(children, children + count);
    if (children != nullptr) XFree(children);
  }

  for (auto at = order.rbegin(); at != order.rend() && out.windows.size() < limit; ++at) {
    const ::Window window = *at;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) continue;  // gone meanwhile
    if (attributes.c_class == InputOnly) continue;
    out.windows.emplace_back();
    auto& facts = out.windows.back();
    facts.id = window;
    facts.viewable = attributes.map_state == IsViewable;
    int x = 0, y = 0;
    ::Window child = 0;
    if (XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
      facts.bounds = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
                      static_cast<double>(attributes.height)};
    } else {
      facts.bounds = {static_cast<double>(attributes.x), static_cast<double>(attributes.y),
                      static_cast<double>(attributes.width), static_cast<double>(attributes.height)};
    }
    // A managed window's frame includes what its manager draws around it
    // (left, right, top, bottom), as the window's own accessible frame does.
    read_cardinals(display, window, atoms.frame_extents, XA_CARDINAL, scratch);
    if (scratch.size() == 4 && std::all_of(scratch.begin(), scratch.end(), [](unsigned long side) { return side <= 4096; })) {
      const auto [left, right, top, bottom] = std::array{static_cast<double>(scratch[0]), static_cast<double>(scratch[1]),
                                                         static_cast<double>(scratch[2]), static_cast<double>(scratch[3])};
      facts.bounds = {facts.bounds.x - left, facts.bounds.y - top, facts.bounds.width + left + right,
                      facts.bounds.height + top + bottom};
    }
    facts.layer = layer_of(display, window, atoms, attributes.override_redirect, scratch);
    read_cardinals(display, window, atoms.wm_pid, XA_CARDINAL, scratch);
    if (!scratch.empty()) facts.pid = static_cast<std::int64_t>(scratch.front() & 0xffffffffUL);
    read_text(display, window, atoms.gtk_application_id, facts.application_id);
    read_text(display, window, atoms.wm_class, facts.wm_instance, &facts.wm_class);
  }

  if (out.window_manager) {
    read_cardinals(display, root, atoms.active_window, XA_WINDOW, scratch);
    if (!scratch.empty() && scratch.front() != 0) out.active = scratch.front();
  }
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus != 0 && focus != PointerRoot) {
    const ::Window top = top_level(display, focus);
    if (top != 0) out.focus = top;
  }
}

}  // namespace

// Runs `body(display)` on a connection of its own to `display_name`, under the
// lock and the error handlers every look here shares; a connection that breaks
// midway jumps back here. Whatever `body` fills must exist before it is called.
template <class Body>
support::Result<void> on_display(const std::string& display_name, Body&& body) {  // (Status is an Xlib macro here)
  std::lock_guard hold(error_handler_lock());
  const auto previous = XSetErrorHandler(ignore_error);
  const auto previous_io = XSetIOErrorHandler(ignore_io_error);
  volatile int outcome = 0;  // 0: no display, 1: done, 2: broke
  if (Display* display = XOpenDisplay(display_name.c_str())) {
    XSetIOErrorExitHandler(display, escape_io_exit, nullptr);
    if (setjmp(x_look_broke) == 0) {
      body(display);
      XCloseDisplay(display);
      outcome = 1;
    } else {
      outcome = 2;
    }
  }
  XSetIOErrorHandler(previous_io);
  XSetErrorHandler(previous);
  if (outcome == 0) return support::fail("the X display " + display_name + " cannot be opened");
  if (outcome == 2) return support::fail("the connection to the X display broke");
  return {};
}

support::Result<Desktop> read_desktop(const std::string& display_name, std::size_t limit) {
  // Everything the look fills exists before the jump point.
  auto out = std::make_unique<Desktop>();
  auto scratch = std::make_unique<std::vector<unsigned long>>();
  auto order = std::make_unique<std::vector<unsigned long>>();
  auto read = on_display(display_name, [&](Display* display) { look(display, *out, limit, *scratch, *order); });
  if (!read) return support::fail(read.error());
  return std::move(*out);
}

namespace {

// The window `activate` brings forward: the frontmost normal window of `pid`,
// a mapped one first (a manager also restores one that is minimised).
std::optional<::Window> window_of(const Desktop& desktop, std::int64_t pid) {
  std::optional<::Window> unmapped;
  for (const auto& facts : desktop.windows) {
    if (facts.layer != normal_layer || !facts.pid || *facts.pid != pid) continue;
    if (facts.viewable) return static_cast<::Window>(facts.id);
    if (!unmapped && desktop.window_manager) unmapped = static_cast<::Window>(facts.id);
  }
  return unmapped;
}

// Sends the request or raises and focuses; answers whether a window was found.
bool bring_forward(Display* display, std::int64_t pid, Desktop& desktop, std::vector<unsigned long>& scratch,
                   std::vector<unsigned long>& order) {
  look(display, desktop, 10001, scratch, order);
  const auto window = window_of(desktop, pid);
  if (!window) return false;
  const ::Window root = DefaultRootWindow(display);
  if (desktop.window_manager) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.display = display;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the source: a pager, on the user's behalf
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(display, *window);
    XSetInputFocus(display, *window, RevertToParent, CurrentTime);
  }
  XSync(display, False);
  return true;
}

}  // namespace

support::Result<void> activate(const std::string& display_name, std::int64_t pid) {  // (Status is an Xlib macro here)
  auto desktop = std::make_unique<Desktop>();
  auto scratch = std::make_unique<std::vector<unsigned long>>();
  auto order = std::make_unique<std::vector<unsigned long>>();
  auto found = std::make_unique<bool>(false);
  auto sent = on_display(display_name, [&](Display* display) {
    *found = bring_forward(display, pid, *desktop, *scratch, *order);
  });
  if (!sent) return sent;
  if (!*found) return support::fail("the process has no window to bring forward");
  return {};
}

std::mutex& error_handler_lock() {
  static std::mutex lock;
  return lock;
}

bool image_readable(const std::string& display_name) {
  std::lock_guard hold(error_handler_lock());
  const auto previous = XSetErrorHandler(ignore_error);
  const auto previous_io = XSetIOErrorHandler(ignore_io_error);
  volatile bool readable = false;
  if (Display* display = XOpenDisplay(display_name.c_str())) {
    XSetIOErrorExitHandler(display, escape_io_exit, nullptr);
    if (setjmp(x_look_broke) == 0) {
      if (XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap)) {
        readable = true;
        XDestroyImage(image);
      }
      XCloseDisplay(display);
    }
  }
  XSetIOErrorHandler(previous_io);
  XSetErrorHandler(previous);
  return readable;
}

namespace {
volatile bool window_read_failed = false;
int note_window_read_error(Display*, XErrorEvent*) {
  window_read_failed = true;
  return 0;
}
}  // namespace

support::Result<std::variant<WindowPixels, WindowReadFailure>> read_window(const std::string& display_name,
                                                                           std::uint64_t window) {
  std::variant<WindowPixels, WindowReadFailure> out = WindowReadFailure::unreadable;
  auto* place = &out;
  const auto looked = on_display(display_name, [place, window](Display* display) {
    // on_display puts its own handlers back afterwards.
    XSetErrorHandler(note_window_read_error);
    *place = read_window_pixels(display, static_cast<::Window>(window), window_read_failed);
  });
  if (!looked) return support::fail(looked.error());
  return out;
}

WindowReader::WindowReader(std::string display, std::uint64_t window)
    : display_name_(std::move(display)), window_(window) {}

WindowReader::~WindowReader() {
  if (display_ == nullptr) return;
  std::lock_guard hold(error_handler_lock());
  const auto previous = XSetErrorHandler(ignore_error);
  const auto previous_io = XSetIOErrorHandler(ignore_io_error);
  if (setjmp(x_look_broke) == 0) {
    image_.reset();
    XCloseDisplay(display_);
  } else {
    image_->abandon();
  }
  XSetIOErrorHandler(previous_io);
  XSetErrorHandler(previous);
}

support::Result<std::optional<WindowReadFailure>> WindowReader::read(WindowPixels& out) {
  std::lock_guard hold(error_handler_lock());
  if (broken_) return support::fail("the connection to the X display broke");
  const auto previous = XSetErrorHandler(note_window_read_error);
  const auto previous_io = XSetIOErrorHandler(ignore_io_error);
  std::optional<WindowReadFailure> failure;
  volatile int outcome = 0;  // 0: no display, 1: read, 2: broke
  if (display_ == nullptr) {
    display_ = XOpenDisplay(display_name_.c_str());
    if (display_ != nullptr) {
      XSetIOErrorExitHandler(display_, escape_io_exit, nullptr);
      image_ = std::make_unique<WindowImageReader>(display_);
    }
  }
  if (display_ != nullptr) {
    if (setjmp(x_look_broke) == 0) {
      failure = image_->read(static_cast<unsigned long>(window_), window_read_failed, out);
      outcome = 1;
    } else {
      outcome = 2;
    }
  }
  XSetIOErrorHandler(previous_io);
  XSetErrorHandler(previous);
  if (outcome == 0) return support::fail("the X display " + display_name_ + " cannot be opened");
  if (outcome == 2) {
    // Xlib cannot close a broken connection safely: it is left as it is.
    image_->abandon();
    image_.reset();
    display_ = nullptr;
    broken_ = true;
    return support::fail("the connection to the X display broke");
  }
  return failure;
}

}  // namespace platform::window_system::x11
