#include <array>
#include <algorithm>
#include "platform/window_system/x11_desktop.hpp"

#include <memory>

#include "platform/x11/properties.hpp"
#include "platform/x11/tree.hpp"
#include "platform/x11/window_manager.hpp"

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform::window_system::x11 {

namespace base = platform::x11;

constexpr std::string_view kBroke = "the connection to the X display broke";

struct DesktopConnection::Atoms {
  Atom client_list_stacking, active_window, supporting_wm_check, wm_pid, gtk_application_id, wm_class, window_type,
      type_normal, type_dialog, type_desktop, type_dock, frame_extents;
};

namespace {

using Atoms = DesktopConnection::Atoms;

Atoms intern_atoms(Display* display) {
  Atoms atoms{};
  atoms.client_list_stacking = base::atom(display, "_NET_CLIENT_LIST_STACKING");
  atoms.active_window = base::atom(display, "_NET_ACTIVE_WINDOW");
  atoms.supporting_wm_check = base::atom(display, "_NET_SUPPORTING_WM_CHECK");
  atoms.wm_pid = base::atom(display, "_NET_WM_PID");
  atoms.gtk_application_id = base::atom(display, "_GTK_APPLICATION_ID");
  atoms.wm_class = XA_WM_CLASS;
  atoms.window_type = base::atom(display, "_NET_WM_WINDOW_TYPE");
  atoms.type_normal = base::atom(display, "_NET_WM_WINDOW_TYPE_NORMAL");
  atoms.type_dialog = base::atom(display, "_NET_WM_WINDOW_TYPE_DIALOG");
  atoms.type_desktop = base::atom(display, "_NET_WM_WINDOW_TYPE_DESKTOP");
  atoms.type_dock = base::atom(display, "_NET_WM_WINDOW_TYPE_DOCK");
  atoms.frame_extents = base::atom(display, "_NET_FRAME_EXTENTS");
  return atoms;
}

// A window's layer: 0 for normal and dialog windows (and those that name no
// type), the desktop below, docks above, every other type and override-redirect
// pop-ups above those.
std::int64_t layer_of(Display* display, ::Window window, const Atoms& atoms, bool override_redirect) {
  if (override_redirect) return 3;
  const auto types = base::atoms(display, window, atoms.window_type);
  if (types.empty()) return normal_layer;
  const auto type = types.front();
  if (type == atoms.type_normal || type == atoms.type_dialog) return normal_layer;
  if (type == atoms.type_desktop) return -1;
  if (type == atoms.type_dock) return 2;
  return 1;
}

Desktop look(Display* display, const Atoms& atoms, std::size_t limit) {
  Desktop out;
  const ::Window root = DefaultRootWindow(display);

  // A manager answers when the root names a check window that names itself.
  if (const auto check = base::first_window(display, root, atoms.supporting_wm_check))
    out.window_manager = base::first_window(display, *check, atoms.supporting_wm_check) == check;

  // Bottom to top in both sources.
  std::vector<unsigned long> order;
  if (out.window_manager) order = base::windows(display, root, atoms.client_list_stacking);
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
    const auto sides = base::cardinals(display, window, atoms.frame_extents);
    if (sides.size() == 4 && std::all_of(sides.begin(), sides.end(), [](unsigned long side) { return side <= 4096; })) {
      const auto [left, right, top, bottom] = std::array{static_cast<double>(sides[0]), static_cast<double>(sides[1]),
                                                         static_cast<double>(sides[2]), static_cast<double>(sides[3])};
      facts.bounds = {facts.bounds.x - left, facts.bounds.y - top, facts.bounds.width + left + right,
                      facts.bounds.height + top + bottom};
    }
    facts.layer = layer_of(display, window, atoms, attributes.override_redirect);
    if (const auto pid = base::first_cardinal(display, window, atoms.wm_pid))
      facts.pid = static_cast<std::int64_t>(*pid & 0xffffffffUL);
    facts.application_id = base::text(display, window, atoms.gtk_application_id);
    const auto wm_class = base::strings(display, window, atoms.wm_class);
    if (!wm_class.empty() && !wm_class[0].empty()) facts.wm_instance = wm_class[0];
    if (wm_class.size() > 1 && !wm_class[1].empty()) facts.wm_class = wm_class[1];
  }

  if (out.window_manager) {
    if (const auto active = base::first_window(display, root, atoms.active_window); active && *active != 0)
      out.active = *active;
  }
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus != 0 && focus != PointerRoot) {
    const ::Window top = base::top_level(display, focus);
    if (top != 0) out.focus = top;
  }
  return out;
}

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

// Sends the request or raises and focuses.
void bring_forward(Display* display, const Atoms& atoms, const Desktop& desktop, ::Window window) {
  if (desktop.window_manager) {
    base::request_activation(display, window, atoms.active_window);
  } else {
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  }
}

}  // namespace

DesktopConnection::DesktopConnection(std::string display) : connection_(std::move(display)) {}

DesktopConnection::~DesktopConnection() = default;

support::Result<_XDisplay*> DesktopConnection::open() {
  auto display = connection_.open();
  if (!display) return display;
  if (!atoms_ || atoms_generation_ != connection_.generation()) {
    base::ErrorSection section(*display);
    auto atoms = intern_atoms(*display);
    if (!section.sync()) return support::fail(std::string(kBroke));
    atoms_ = std::make_unique<Atoms>(atoms);
    atoms_generation_ = connection_.generation();
  }
  return display;
}

support::Result<Desktop> DesktopConnection::read_desktop(std::size_t limit) {
  auto display = open();
  if (!display) return support::fail(display.error());
  base::ErrorSection section(*display);
  auto desktop = look(*display, *atoms_, limit);
  section.sync();
  if (section.broken()) return support::fail(std::string(kBroke));
  return desktop;
}

support::Result<void> DesktopConnection::activate(std::int64_t pid) {  // (Status is an Xlib macro here)
  auto display = open();
  if (!display) return support::fail(display.error());
  base::ErrorSection section(*display);
  const auto desktop = look(*display, *atoms_, 10001);
  const auto window = section.broken() ? std::nullopt : window_of(desktop, pid);
  if (window) bring_forward(*display, *atoms_, desktop, *window);
  section.sync();
  if (section.broken()) return support::fail(std::string(kBroke));
  if (!window) return support::fail("the process has no window to bring forward");
  return {};
}

bool DesktopConnection::image_readable() {
  auto display = open();
  if (!display) return false;
  base::ErrorSection section(*display);
  bool readable = false;
  if (XImage* image = XGetImage(*display, DefaultRootWindow(*display), 0, 0, 1, 1, AllPlanes, ZPixmap)) {
    readable = true;
    XDestroyImage(image);
  }
  return readable && section.sync();
}

WindowReader::WindowReader(std::string display, std::uint64_t window)
    : connection_(std::move(display)), window_(window) {}

WindowReader::~WindowReader() {
  if (!image_) return;
  if (connection_.broken()) {
    image_->abandon();
    return;
  }
  base::ErrorSection section(connection_.display());
  image_.reset();
}

support::Result<std::optional<WindowReadFailure>> WindowReader::read(WindowPixels& out) {
  if (broken_) return support::fail(std::string(kBroke));
  if (!image_) {
    auto display = connection_.open();
    if (!display) return support::fail(display.error());
    image_ = std::make_unique<WindowImageReader>(*display);
  }
  std::optional<WindowReadFailure> failure;
  {
    base::ErrorSection section(connection_.display(), [this](const base::Error&) { failed_ = true; });
    failure = image_->read(static_cast<unsigned long>(window_), failed_, out);
  }
  if (connection_.broken()) {
    // Xlib cannot close a broken connection safely: it is left as it is.
    image_->abandon();
    image_.reset();
    broken_ = true;
    return support::fail(std::string(kBroke));
  }
  return failure;
}

}  // namespace platform::window_system::x11
