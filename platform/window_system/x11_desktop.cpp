#include <array>
#include <algorithm>
#include "platform/window_system/x11_desktop.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/x11/client_owner.hpp"
#include "platform/x11/properties.hpp"
#include "platform/x11/tree.hpp"
#include "platform/x11/window_manager.hpp"

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

namespace platform::window_system::x11 {

namespace base = platform::x11;

constexpr std::string_view kBroke = "the connection to the X display broke";

struct DesktopConnection::Atoms {
  Atom client_list_stacking, active_window, supporting_wm_check, gtk_application_id, wm_class, window_type,
      type_normal, type_dialog, type_desktop, type_dock, frame_extents;

  // The properties a look reads.
  std::array<Atom, 7> looked() const {
    return {client_list_stacking, active_window, supporting_wm_check, gtk_application_id,
            wm_class,             window_type,   frame_extents};
  }
};

namespace {

using Atoms = DesktopConnection::Atoms;

Atoms intern_atoms(Display* display) {
  Atoms atoms{};
  atoms.client_list_stacking = base::atom(display, "_NET_CLIENT_LIST_STACKING");
  atoms.active_window = base::atom(display, "_NET_ACTIVE_WINDOW");
  atoms.supporting_wm_check = base::atom(display, "_NET_SUPPORTING_WM_CHECK");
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

// A window's layer, from its window types: 0 for normal and dialog windows
// (and those that name no type), the desktop below, docks above, every other
// type and override-redirect pop-ups above those.
std::int64_t layer_of(const std::vector<std::uint32_t>& types, const Atoms& atoms, bool override_redirect) {
  if (override_redirect) return 3;
  if (types.empty()) return normal_layer;
  const auto type = types.front();
  if (type == atoms.type_normal || type == atoms.type_dialog) return normal_layer;
  if (type == atoms.type_desktop) return -1;
  if (type == atoms.type_dock) return 2;
  return 1;
}

// One window's facts, asked for all at once through the connection's XCB side:
// a batch of windows costs one round trip, not eight per window. A window that
// is gone meanwhile answers errors, which come back here, not to Xlib.
class WindowQuestions {
 public:
  WindowQuestions(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, const Atoms& atoms)
      : connection_(connection),
        window_(window),
        attributes_(xcb_get_window_attributes(connection, window)),
        geometry_(xcb_get_geometry(connection, window)),
        origin_(xcb_translate_coordinates(connection, window, root, 0, 0)),
        frame_(property(atoms.frame_extents, XCB_ATOM_CARDINAL, base::kListItemLimit)),
        types_(property(atoms.window_type, XCB_ATOM_ATOM, base::kListItemLimit)),
        application_id_(property(atoms.gtk_application_id, XCB_GET_PROPERTY_TYPE_ANY, base::kTextByteLimit / 4)),
        wm_class_(property(atoms.wm_class, XCB_GET_PROPERTY_TYPE_ANY, base::kTextByteLimit / 4)) {}

  WindowQuestions(const WindowQuestions&) = delete;
  WindowQuestions& operator=(const WindowQuestions&) = delete;
  WindowQuestions(WindowQuestions&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)),
        window_(other.window_),
        attributes_(other.attributes_),
        geometry_(other.geometry_),
        origin_(other.origin_),
        frame_(other.frame_),
        types_(other.types_),
        application_id_(other.application_id_),
        wm_class_(other.wm_class_) {}

  // Answers not read are dropped.
  ~WindowQuestions() {
    if (connection_ == nullptr) return;
    for (const unsigned sequence : {attributes_.sequence, geometry_.sequence, origin_.sequence, frame_.sequence,
                                    types_.sequence, application_id_.sequence, wm_class_.sequence})
      if (sequence != 0) xcb_discard_reply(connection_, sequence);
  }

  // The window's facts; none for a window that is gone or takes no input
  // (InputOnly).
  std::optional<WindowFacts> answer(const Atoms& atoms);

 private:
  struct Free {
    void operator()(void* reply) const { std::free(reply); }
  };
  template <class T>
  using Reply = std::unique_ptr<T, Free>;

  xcb_get_property_cookie_t property(xcb_atom_t name, xcb_atom_t type, long limit) {
    return xcb_get_property(connection_, 0, window_, name, type, 0, static_cast<std::uint32_t>(limit));
  }

  // The answer to `cookie` (read once: the cookie is spent), none after an error.
  template <class Read, class Cookie>
  auto reply(Read read, Cookie& cookie) {
    xcb_generic_error_t* error = nullptr;
    auto* answer = read(connection_, cookie, &error);
    std::free(error);
    cookie.sequence = 0;
    return Reply<std::remove_pointer_t<decltype(answer)>>(answer);
  }

  // A format-32 property of `type`, as the Xlib reads take it.
  std::vector<std::uint32_t> items32(xcb_get_property_cookie_t& cookie, xcb_atom_t type) {
    auto answer = reply(xcb_get_property_reply, cookie);
    if (!answer || answer->format != 32 || answer->type != type) return {};
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(answer.get()));
    return {items, items + xcb_get_property_value_length(answer.get()) / 4};
  }

  // A format-8 text property of any type, split at its NUL bytes.
  std::vector<std::string> texts(xcb_get_property_cookie_t& cookie) {
    auto answer = reply(xcb_get_property_reply, cookie);
    if (!answer || answer->format != 8 || answer->type == XCB_ATOM_NONE) return {};
    return base::split_strings(std::string_view(static_cast<const char*>(xcb_get_property_value(answer.get())),
                                                static_cast<std::size_t>(xcb_get_property_value_length(answer.get()))));
  }

  xcb_connection_t* connection_;
  xcb_window_t window_;
  xcb_get_window_attributes_cookie_t attributes_;
  xcb_get_geometry_cookie_t geometry_;
  xcb_translate_coordinates_cookie_t origin_;
  xcb_get_property_cookie_t frame_, types_, application_id_, wm_class_;
};

std::optional<WindowFacts> WindowQuestions::answer(const Atoms& atoms) {
  auto attributes = reply(xcb_get_window_attributes_reply, attributes_);
  if (!attributes || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
  auto geometry = reply(xcb_get_geometry_reply, geometry_);
  if (!geometry) return std::nullopt;
  WindowFacts facts;
  facts.id = window_;
  facts.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  facts.bounds = {static_cast<double>(geometry->x), static_cast<double>(geometry->y),
                  static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
  if (auto origin = reply(xcb_translate_coordinates_reply, origin_); origin && origin->same_screen)
    facts.bounds = {static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y), facts.bounds.width,
                    facts.bounds.height};
  // A managed window's frame includes what its manager draws around it
  // (left, right, top, bottom), as the window's own accessible frame does.
  const auto sides = items32(frame_, XCB_ATOM_CARDINAL);
  if (sides.size() == 4 && std::all_of(sides.begin(), sides.end(), [](std::uint32_t side) { return side <= 4096; })) {
    const auto [left, right, top, bottom] = std::array{static_cast<double>(sides[0]), static_cast<double>(sides[1]),
                                                       static_cast<double>(sides[2]), static_cast<double>(sides[3])};
    facts.bounds = {facts.bounds.x - left, facts.bounds.y - top, facts.bounds.width + left + right,
                    facts.bounds.height + top + bottom};
  }
  facts.layer = layer_of(items32(types_, XCB_ATOM_ATOM), atoms, attributes->override_redirect != 0);
  if (auto parts = texts(application_id_); !parts.empty() && !parts[0].empty())
    facts.application_id = std::move(parts[0]);
  const auto wm_class = texts(wm_class_);
  if (!wm_class.empty() && !wm_class[0].empty()) facts.wm_instance = wm_class[0];
  if (wm_class.size() > 1 && !wm_class[1].empty()) facts.wm_class = wm_class[1];
  return facts;
}

// Windows asked about at once in a look.
constexpr std::size_t kWindowBatch = 64;

// The override-redirect windows a connection remembers from its events.
constexpr std::size_t kOverlaysKept = 1024;

// The events a look selects before it reads: on the root the structure of its
// children (windows made, mapped, moved, restacked, gone), its properties and
// the focus; on each window read its own structure, properties and focus.
constexpr long kRootEvents = SubstructureNotifyMask | PropertyChangeMask | FocusChangeMask;
constexpr long kWindowEvents = StructureNotifyMask | PropertyChangeMask | FocusChangeMask;
constexpr std::uint32_t kWindowEventsXcb =
    XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;

// Whether `event` may have changed what a look reads: a change of one of the
// properties it reads, a move of the focus, any change of a window's structure
// or the root's children, or a message to the root. A property the look does
// not read, focus events that only follow the pointer or a grab, and keyboard
// mapping changes do not.
bool outdates(const XEvent& event, const Atoms& atoms) {
  switch (event.type) {
    case PropertyNotify: {
      const auto looked = atoms.looked();
      return std::find(looked.begin(), looked.end(), event.xproperty.atom) != looked.end();
    }
    case FocusIn:
    case FocusOut:
      return event.xfocus.detail != NotifyPointer && event.xfocus.mode != NotifyGrab &&
             event.xfocus.mode != NotifyUngrab;
    case MappingNotify:
      return false;
    default:
      return true;
  }
}

Desktop look(Display* display, const Atoms& atoms, std::size_t limit) {
  Desktop out;
  const ::Window root = DefaultRootWindow(display);
  XSelectInput(display, root, kRootEvents);

  // A manager answers when the root names a check window that names itself.
  if (const auto check = base::first_window(display, root, atoms.supporting_wm_check)) {
    XSelectInput(display, *check, kWindowEvents);
    out.window_manager = base::first_window(display, *check, atoms.supporting_wm_check) == check;
  }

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

  // Top to bottom, a batch at a time; what Xlib has buffered goes out first.
  XFlush(display);
  xcb_connection_t* connection = XGetXCBConnection(display);
  for (auto at = order.rbegin(); at != order.rend() && out.windows.size() < limit;) {
    // No more questions than the windows still wanted (a window that takes no
    // input costs another batch).
    const std::size_t wanted = std::min(kWindowBatch, limit - out.windows.size());
    std::vector<WindowQuestions> batch;
    batch.reserve(wanted);
    for (; at != order.rend() && batch.size() < wanted; ++at) {
      const auto window = static_cast<xcb_window_t>(*at);
      xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &kWindowEventsXcb);
      batch.emplace_back(connection, root, window, atoms);
    }
    for (auto& questions : batch) {
      if (out.windows.size() >= limit) break;
      if (auto facts = questions.answer(atoms)) out.windows.push_back(std::move(*facts));
    }
  }
  // Each window's process as the server names it, asked once the windows are
  // read: a window gone meanwhile has left its client's base with it.
  const auto owners = base::ClientOwners::read(display);
  for (auto& facts : out.windows) facts.pid = owners.pid(facts.id);

  if (out.window_manager) {
    if (const auto active = base::first_window(display, root, atoms.active_window); active && *active != 0)
      out.active = *active;
  }
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus != 0 && focus != PointerRoot) {
    const ::Window top = base::top_level(display, focus);
    if (top != 0) {
      // Under a manager the focus may sit in a frame, which no list names.
      XSelectInput(display, top, kWindowEvents);
      out.focus = top;
    }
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

std::vector<std::uint64_t> looked_properties(_XDisplay* display) {
  const auto looked = intern_atoms(display).looked();
  return {looked.begin(), looked.end()};
}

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
    // What the old connection's events told is of no use on the new one.
    overlays_.clear();
  }
  return display;
}

support::Result<Desktop> DesktopConnection::read_desktop(std::size_t limit) {
  auto display = open();
  if (!display) return support::fail(display.error());
  base::ErrorSection section(*display);
  if (kept_ && (kept_generation_ != connection_.generation() || kept_limit_ != limit)) kept_.reset();
  if (kept_) {
    // After one round trip every event of a change made before it has come in.
    section.sync();
    if (section.broken()) {
      kept_.reset();
      return support::fail(std::string(kBroke));
    }
    take_queued(*display, false);
    if (kept_) return *kept_;
  }
  // What came in before this look says nothing about it.
  take_queued(*display, false);
  auto desktop = look(*display, *atoms_, limit);
  section.sync();
  if (section.broken()) return support::fail(std::string(kBroke));
  ++looks_read_;
  kept_ = desktop;
  kept_limit_ = limit;
  kept_generation_ = connection_.generation();
  // A change during the look, after its window was read, outdates it at once.
  take_queued(*display, false);
  return desktop;
}

void DesktopConnection::take_queued(Display* display, bool read) {
  // Every request of this connection is synced inside its own error section,
  // so no error of it can come in here; only events do.
  while (XEventsQueued(display, read ? QueuedAfterReading : QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    const bool overlay = of_an_unlisted_overlay(event);
    if (kept_ && atoms_ && !overlay && outdates(event, *atoms_)) kept_.reset();
  }
}

bool DesktopConnection::of_an_unlisted_overlay(const XEvent& event) {
  ::Window subject = 0;
  std::optional<bool> override_redirect;
  ::Window parent = event.xany.window;
  switch (event.type) {
    case CreateNotify:
      subject = event.xcreatewindow.window;
      parent = event.xcreatewindow.parent;
      override_redirect = event.xcreatewindow.override_redirect != 0;
      break;
    case MapNotify:
      subject = event.xmap.window;
      parent = event.xmap.event;
      override_redirect = event.xmap.override_redirect != 0;
      break;
    case ConfigureNotify:
      subject = event.xconfigure.window;
      parent = event.xconfigure.event;
      override_redirect = event.xconfigure.override_redirect != 0;
      break;
    case ReparentNotify:
      // Taken into another window, it is no child of the root any more.
      subject = event.xreparent.window;
      parent = event.xreparent.event;
      override_redirect = event.xreparent.override_redirect != 0 && event.xreparent.parent == parent;
      break;
    case UnmapNotify:
      subject = event.xunmap.window;
      parent = event.xunmap.event;
      break;
    case DestroyNotify:
      subject = event.xdestroywindow.window;
      parent = event.xdestroywindow.event;
      break;
    case GravityNotify:
      subject = event.xgravity.window;
      parent = event.xgravity.event;
      break;
    case CirculateNotify:
      subject = event.xcirculate.window;
      parent = event.xcirculate.event;
      break;
    default:
      return false;
  }
  // Only what the root's substructure tells of its children.
  if (parent != DefaultRootWindow(event.xany.display) || subject == parent) return false;
  if (override_redirect) {
    if (*override_redirect) {
      if (overlays_.size() >= kOverlaysKept) overlays_.clear();
      overlays_.insert(subject);
    } else {
      overlays_.erase(subject);
    }
  }
  const bool overlay = overlays_.contains(subject);
  if (event.type == DestroyNotify) overlays_.erase(subject);
  return overlay && kept_ && kept_->client_list;
}

void DesktopConnection::take_events() {
  if (descriptor() < 0) return;
  take_queued(connection_.display(), true);
}

int DesktopConnection::descriptor() const {
  Display* display = connection_.display();
  if (display == nullptr || connection_.broken()) return -1;
  return ConnectionNumber(display);
}

support::Result<void> DesktopConnection::activate(std::int64_t pid) {  // (Status is an Xlib macro here)
  auto display = open();
  if (!display) return support::fail(display.error());
  base::ErrorSection section(*display);
  const auto desktop = look(*display, *atoms_, 10001);
  const auto window = section.broken() ? std::nullopt : window_of(desktop, pid);
  if (window) bring_forward(*display, *atoms_, desktop, *window);
  kept_.reset();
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

support::Result<std::optional<WindowReadFailure>> WindowReader::read(WindowPixels& out) { return read_into(out); }

support::Result<std::optional<WindowReadFailure>> WindowReader::read(WindowFrame& out) { return read_into(out); }

template <typename Out>
support::Result<std::optional<WindowReadFailure>> WindowReader::read_into(Out& out) {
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
