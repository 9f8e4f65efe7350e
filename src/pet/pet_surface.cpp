/*
 * Keeps one pet's snapshot, image, hover, press and card height, and answers the overlay that
 * draws them. A sync installs the overlay with the Core as its client and replaces the snapshot;
 * from then on the overlay asks the Core for shapes, buttons, input region and menu, and reports
 * pointer input back to it. User input is turned into actions, which go to the page as a script
 * and do not alter the snapshot here: the expanded flag follows the next sync. Layout and paint
 * need an earlier successful install. The free functions at the end find the application's surface
 * in a slot among its managed states and forward to it.
 */
#include "src/pet/pet_surface.hpp"

#include <chrono>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "host/window.hpp"
#include "support/utf8.hpp"

namespace pet_surface {

namespace model = pet_surface_model;
using host::overlay::Colour;
using host::overlay::Shape;

namespace {

constexpr Colour kTeal{0.19, 0.69, 0.78, 1};
constexpr Colour kOrange{1.0, 0.58, 0.0, 1};
constexpr Colour kBlue{0.0, 0.48, 1.0, 1};
constexpr Colour kSecondary{0.24, 0.24, 0.26, 0.6};
constexpr Colour kWhite{1, 1, 1, 1};

}  // namespace

// The reason's number goes into the text, so off_main_thread reads "(native status -2)".
support::Status failure(SyncFailure why) {
  return support::fail(
      fmt::format("The transparent pet surface could not be prepared (native status {})", static_cast<int>(why)));
}

Core::Core(host::overlay::Surface& overlay) : overlay_(overlay) {}

Core::~Core() {
  if (installed_ && overlay_.on_main_thread()) overlay_.dispose();
}

// The frame version is raised here and not zeroed, so a number once given to a frame is not used
// again for a later one. installed_ is left to the callers.
void Core::reset_state() {
  snapshot_ = Json::object();
  frame_.reset();
  ++frame_version_;
  expanded_ = false;
  hovered_ = false;
  card_height_ = model::kCardHeight;
  press_ = model::Press{};
  log_ = model::PointerLog(false, {});
}

support::Status Core::sync(host::BackendWindow* window, host::BackendWebview* page, std::string_view text) {
  if (!overlay_.on_main_thread()) return failure(SyncFailure::off_main_thread);
  if (!window || !page || text.data() == nullptr) return failure(SyncFailure::no_window);
  // With exceptions switched off a syntax error comes back as a discarded value, which the next
  // line refuses along with arrays, strings and other non-objects.
  Json parsed = Json::parse(support::utf8::lossy(text), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return failure(SyncFailure::no_window);
  if (!overlay_.has_content(window)) return failure(SyncFailure::no_content);
  // A first sync and a move to another window both start from empty state, so an image painted
  // earlier is gone and has to be painted again. A later sync for the same window skips this block
  // and keeps the image, hover and press.
  if (!installed_ || overlay_.window() != window) {
    clear();
    reset_state();
    installed_ = static_cast<bool>(overlay_.install(window, page, *this));
    if (installed_) {
      const auto folder = overlay_.log_folder();
      log_ = model::PointerLog(model::pointer_debug_from_environment(),
                               folder.empty() ? std::filesystem::path() : folder / model::kPointerLogName);
    }
  }
  // After a failed install installed_ stays false, so the next sync tries the install again.
  if (!installed_) return failure(SyncFailure::not_made);
  // The image and the card height belong to the lease that supplied them. The comparison has to
  // come before snapshot_ is replaced, or the two leases would always match.
  if (model::lease_of(snapshot_) != model::lease_of(parsed)) {
    frame_.reset();
    ++frame_version_;
    card_height_ = model::kCardHeight;
  }
  snapshot_ = std::move(parsed);
  // A missing or non-boolean value counts as collapsed: {"expanded": 1} gives false. The type is
  // checked first because get<bool> throws on other types.
  const auto expanded = snapshot_.find("expanded");
  expanded_ = expanded != snapshot_.end() && expanded->is_boolean() && expanded->get<bool>();
  overlay_.prepare_window();
  overlay_.present();
  overlay_.update();
  // Even when this fails, the surface stays installed and the new snapshot is kept.
  if (overlay_.window_opaque()) return failure(SyncFailure::opaque);
  return {};
}

void Core::clear() {
  if (!overlay_.on_main_thread()) return;
  if (installed_) overlay_.dispose();
  installed_ = false;
  reset_state();
}

// Both limits are inclusive, and a refused height leaves the card as it was. Repeating the current
// height returns true without moving the panel. The new height is stored before positioning
// because panel_frame reads it.
bool Core::layout(std::uint16_t height) {
  if (!overlay_.on_main_thread()) return false;
  if (height < model::kCardHeightMin || height > model::kCardHeight) return false;
  if (!installed_ || !expanded_ || !overlay_.has_panel()) return false;
  if (height != card_height_) {
    card_height_ = height;
    overlay_.position_panel();
  }
  return true;
}

// The size is checked before the decoder runs, and a failed decode leaves the previous image and
// its version in place. The version rises before the update so that the shapes drawn then carry
// the new number.
bool Core::paint(std::string_view bytes) {
  if (!overlay_.on_main_thread() || !installed_ || bytes.data() == nullptr) return false;
  if (bytes.empty() || bytes.size() > model::kFrameByteLimit) return false;
  auto decoded = model::decode_frame(bytes);
  if (!decoded) return false;
  frame_ = std::move(*decoded);
  ++frame_version_;
  overlay_.update();
  return true;
}

// action_script may yield nothing for the current snapshot, in which case the action is dropped
// silently.
void Core::send(const Json& action) {
  if (!installed_) return;
  if (auto script = model::action_script(snapshot_, action)) overlay_.evaluate(*script);
}

bool Core::takes_input(Point local, Rect bounds) const {
  if (model::on_pet(local, model::pet_rect(bounds, snapshot_), frame())) return true;
  if (!model::controls_shown(snapshot_, expanded_, hovered_)) return false;
  // Hidden controls take no input. The negative inset widens the button on each side, so with a
  // grace of 3 a 20-wide button responds over 26.
  for (const auto& c : model::controls(bounds, snapshot_, expanded_, hovered_)) {
    if (!c.hidden && c.frame.inset(-model::kControlGrace).contains(local)) return true;
  }
  return false;
}

bool Core::hover(Point local, Rect bounds) {
  if (!installed_ || press_.pressed()) return false;
  // Entering and staying differ: hover starts only on the pet itself, but once on it lasts
  // anywhere within the bounds. The pointer can thus cross an empty gap from the pet to a button
  // without the buttons vanishing.
  const bool now =
      model::on_pet(local, model::pet_rect(bounds, snapshot_), frame()) || (hovered_ && bounds.contains(local));
  // True means that the state changed, not that the pointer is over the pet.
  if (now == hovered_) return false;
  hovered_ = now;
  return true;
}

host::overlay::DragStep Core::drag(Point screen) {
  const auto step = press_.step(screen);
  return host::overlay::DragStep{step.started_moving, step.origin};
}

void Core::release(Point screen) {
  // up() tells whether the press counts as a click; only then is anything sent.
  if (press_.up(screen)) send(model::expand_action(true));
}

void Core::button_pressed(int tag) {
  if (auto action = model::control_action(tag, snapshot_, expanded_)) send(*action);
}

// ---- what the overlay shows ----

host::overlay::Look Core::look() const {
  host::overlay::Look look;
  look.name = "orvella-companion-pet";
  look.menu_name = "orvella-companion-menu";
  look.button_class = "orvella-pet-control";
  look.button_side = model::kControlSide;
  look.panel_title = "Orvella Conversation";
  look.panel_name = "orvella-companion-card";
  look.panel_width = model::kCardWidth;
  // This is the full card height; the height in force, which layout may have lowered, reaches the
  // overlay through panel_frame.
  look.panel_height = model::kCardHeight;
  look.panel_corner_radius = model::kCornerRadius;
  return look;
}

// Without a frame the pet is a teal disc with an "O"; a running voice
// conversation adds a small dot at the bottom right (its colour the voice's
// state), attention an orange one at the top right.
std::vector<Shape> Core::drawing(Rect bounds) const {
  std::vector<Shape> out;
  const Rect pet = model::pet_rect(bounds, snapshot_);
  if (!frame_) {
    out.push_back(Shape{Shape::Kind::ellipse, pet.inset(12), kTeal});
    // The letter scales with the pet: 100 wide gives a text size of 35.
    out.push_back(Shape{Shape::Kind::text, pet, kWhite, "O", 0.35 * pet.width});
  } else {
    // The shape points into frame_ and does not own the pixels, so it must not be used after the
    // frame is replaced or dropped. A new image sits at the same address, and the version is what
    // tells the two apart.
    out.push_back(Shape{Shape::Kind::image, pet, {}, {}, 0, &*frame_, frame_version_});
  }
  const auto voice = model::voice_of(snapshot_);
  if (voice.active) {
    // The first match wins: a muted voice that is speaking shows blue, and an error shows orange
    // whatever else holds.
    const Colour colour = voice.state == "error"      ? kOrange
                          : voice.state == "speaking" ? kBlue
                          : voice.muted               ? kSecondary
                                                      : kTeal;
    // y grows upwards here, so pet.y is the bottom edge. For a pet spanning x 0 to 100 the dot
    // covers 90 to 96.
    out.push_back(Shape{Shape::Kind::ellipse, Rect{pet.max_x() - 10, pet.y + 2, 6, 6}, colour});
  }
  if (model::wants_attention(snapshot_)) {
    out.push_back(Shape{Shape::Kind::ellipse, Rect{pet.max_x() - 10, pet.max_y() - 12, 8, 8}, kOrange});
  }
  return out;
}

std::vector<host::overlay::Button> Core::buttons(Rect bounds) const {
  const auto list = model::controls(bounds, snapshot_, expanded_, hovered_);
  return {list.begin(), list.end()};
}

std::vector<host::overlay::PixelRect> Core::input_region(int width, int height) const {
  return model::input_region(width, height, snapshot_, frame(), expanded_, hovered_);
}

std::string Core::label() const { return model::surface_label(snapshot_); }
std::string Core::tooltip() const { return model::surface_tooltip(snapshot_); }

std::vector<host::overlay::MenuItem> Core::menu() const {
  const auto items = model::menu_items(snapshot_);
  return {items.begin(), items.end()};
}

Rect Core::panel_frame(Rect window, Rect work_area) const { return model::card_frame(window, work_area, card_height_); }
Rect Core::kept_frame(Rect frame, Rect work_area) const { return model::clamped_frame(frame, work_area); }

// ---- the pointer log ----

void Core::pointer_event(const host::overlay::PointerFacts& f) {
  if (!log_.wants(f.kind, f.in_window_frame, f.of_window, press_.pressed())) return;
  // The local point is measured from the surface's own corner, so the bounds start at zero and not
  // at the frame's origin.
  const Rect b{0, 0, double(f.surface_frame.width), double(f.surface_frame.height)};
  // Seconds on the steady clock, good for intervals between records but not a time of day.
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const bool body = model::on_pet(f.local, model::pet_rect(b, snapshot_), frame());
  const Json record = {
      {"phase", f.phase},
      {"event", static_cast<int>(f.kind)},
      {"eventWindow", f.event_window},
      {"pid", static_cast<std::int64_t>(::getpid())},
      {"uptime", uptime},
      {"eventWindowClass", f.event_window_class},
      {"petWindow", f.window},
      {"screen", Json::array({f.screen.x, f.screen.y})},
      {"eventPoint", Json::array({f.event_point.x, f.event_point.y})},
      {"quartz", Json::array({f.screen.x, f.screen.y})},
      {"local", Json::array({f.local.x, f.local.y})},
      {"origin", Json::array({f.window_frame.x, f.window_frame.y})},
      {"size", Json::array({f.window_frame.width, f.window_frame.height})},
      {"surfaceFrame",
       Json::array({f.surface_frame.x, f.surface_frame.y, f.surface_frame.width, f.surface_frame.height})},
      {"hit", f.hit},
      {"content", f.content},
      {"bodyHit", body},
      {"hitSurface", f.hit_surface},
      {"ignored", !takes_input(f.local, b)},
      {"drag", press_.pressed()},
      {"moved", press_.moved()},
      {"visible", f.visible},
      {"movableByBackground", false},
      {"mouseDownCanMoveWindow", false},
  };
  log_.write(f.kind, record);
}

// ---- the application's surface ----

namespace {

// The application's surface, kept among its managed states.
struct PetSurfaceSlot {
  // Guards the pointer only; calls on the surface run after the lock is released.
  std::mutex mutex;
  std::shared_ptr<Surface> surface;
};

std::shared_ptr<PetSurfaceSlot> pet_surface_slot(host::App& app) {
  if (auto slot = app.try_state<PetSurfaceSlot>()) return slot;
  auto made = std::make_shared<PetSurfaceSlot>();
  // Without an overlay the slot is still made, holding null, and set() can fill it later.
  if (auto* overlay = app.overlay_surface()) made->surface = std::make_shared<Core>(*overlay);
  (void)app.manage_shared<PetSurfaceSlot>(made);
  // Asks the application again and does not return `made`, so the caller gets the slot that is
  // really managed.
  return app.try_state<PetSurfaceSlot>();
}

std::shared_ptr<Surface> pet_surface_of(host::App& app) {
  auto slot = pet_surface_slot(app);
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mutex);
  // The returned copy keeps the surface alive through the caller's use, even if set() replaces it
  // meanwhile.
  return slot->surface;
}

}  // namespace

// A null stays null: the slot already exists by then, so no Core is made to refill it.
void set(host::App& app, std::shared_ptr<Surface> surface) {
  auto slot = pet_surface_slot(app);
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  slot->surface = std::move(surface);
}

support::Status sync(host::App& app, host::Window& window, std::string_view snapshot) {
  if (!app.on_main_thread()) return failure(SyncFailure::off_main_thread);
  auto surface = pet_surface_of(app);
  auto webview = window.webview();
  auto* backend_window = window.backend();
  // A closed web view is refused like a missing one, before its backend is touched.
  if (!surface || !webview || !backend_window || webview->is_closed()) return failure(SyncFailure::no_window);
  return surface->sync(backend_window, &webview->backend(), snapshot);
}

void clear(host::App& app) {
  if (!app.on_main_thread()) return;
  if (auto surface = pet_surface_of(app)) surface->clear();
}

bool layout(host::App& app, std::uint16_t height) {
  auto surface = app.on_main_thread() ? pet_surface_of(app) : nullptr;
  return surface && surface->layout(height);
}

bool paint(host::App& app, std::string_view bytes) {
  auto surface = app.on_main_thread() ? pet_surface_of(app) : nullptr;
  return surface && surface->paint(bytes);
}

}  // namespace pet_surface
