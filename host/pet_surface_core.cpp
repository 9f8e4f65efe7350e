/*
 * Holds the pet surface's state and decides what each call or input event does, leaving the
 * window-system work to `native_`. `sync` comes first: it installs the surface and stores the
 * snapshot that the other methods consult. Until then `layout`, `paint`, `hover` and `send` have
 * no effect. User input leaves through `send`, which turns an action into a script for the page.
 */
#include "host/pet_surface_core.hpp"

#include "support/utf8.hpp"

namespace host::pet {

SurfaceCore::SurfaceCore(std::unique_ptr<Native> native) : native_(std::move(native)) {}

void SurfaceCore::reset_state() {
  snapshot_ = Json::object();
  frame_.reset();
  // Raised rather than zeroed, so a number already used never stands for another frame.
  ++frame_version_;
  expanded_ = false;
  hovered_ = false;
  card_height_ = kCardHeight;
  press_ = Press{};
  log_ = PointerLog(false, {});
}

std::int32_t SurfaceCore::sync(BackendWindow* window, BackendWebview* page, std::string_view text) {
  if (!native_->on_main_thread()) return -2;
  if (!window || !page || text.data() == nullptr) return -3;
  Json parsed = Json::parse(support::utf8::lossy(text), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return -3;
  if (!native_->has_content(window)) return -4;
  // A different window tears down the old surface first; after a failed install, the next sync
  // tries again.
  if (!installed_ || native_->window() != window) {
    clear();
    reset_state();
    installed_ = native_->install(window, page);
    if (installed_) log_ = PointerLog(pointer_debug_from_environment(), native_->pointer_log_file());
  }
  if (!installed_) return -5;
  // Compared before `snapshot_` is overwritten below: a frame and card height set under one lease
  // must not carry over to another.
  if (lease_of(snapshot_) != lease_of(parsed)) {
    frame_.reset();
    ++frame_version_;
    card_height_ = kCardHeight;
  }
  snapshot_ = std::move(parsed);
  const auto expanded = snapshot_.find("expanded");
  // A missing or non-boolean "expanded" counts as false; the type check keeps `get` from throwing.
  expanded_ = expanded != snapshot_.end() && expanded->is_boolean() && expanded->get<bool>();
  native_->prepare_window();
  native_->present();
  native_->update();
  // Even when -6 is returned, the surface stays installed with the new snapshot.
  return native_->window_opaque() ? -6 : 1;
}

void SurfaceCore::clear() {
  if (!native_->on_main_thread()) return;
  if (installed_) native_->dispose();
  installed_ = false;
  reset_state();
}

std::int32_t SurfaceCore::layout(std::uint16_t height) {
  if (!native_->on_main_thread()) return 0;
  if (height < kCardHeightMin || height > kCardHeight) return 0;
  if (!installed_ || !expanded_ || !native_->has_card()) return 0;
  // An unchanged height still succeeds, without placing the card again.
  if (height != card_height_) {
    card_height_ = height;
    native_->position_card();
  }
  return 1;
}

std::int32_t SurfaceCore::paint(std::string_view bytes) {
  if (!native_->on_main_thread() || !installed_ || bytes.data() == nullptr) return 0;
  if (bytes.empty() || bytes.size() > kFrameByteLimit) return 0;
  auto decoded = decode_frame(bytes);
  // A failed decode leaves the previous frame and its version untouched.
  if (!decoded) return 0;
  frame_ = std::move(*decoded);
  ++frame_version_;
  native_->update();
  return 1;
}

void SurfaceCore::send(const Json& action) {
  if (!installed_) return;
  if (auto script = action_script(snapshot_, action)) native_->evaluate(*script);
}

bool SurfaceCore::takes_input(Point local, Rect bounds) const {
  if (on_pet(local, pet_rect(bounds, snapshot_), frame())) return true;
  if (!controls_shown(snapshot_, expanded_, hovered_)) return false;
  for (const auto& c : controls(bounds, snapshot_, expanded_, hovered_)) {
    // The negative inset grows the frame: with a grace of 3, x from 10 to 34 becomes 7 to 37.
    if (!c.hidden && c.frame.inset(-kControlGrace).contains(local)) return true;
  }
  return false;
}

bool SurfaceCore::hover(Point local, Rect bounds) {
  if (!installed_ || press_.pressed()) return false;
  // Hover starts only on the pet but then lasts anywhere within `bounds`, so the pointer can cross
  // the gap to a button without hiding it.
  const bool now = on_pet(local, pet_rect(bounds, snapshot_), frame()) || (hovered_ && bounds.contains(local));
  if (now == hovered_) return false;
  hovered_ = now;
  return true;
}

void SurfaceCore::press_up(Point screen) {
  if (press_.up(screen)) send(expand_action(true));
}

void SurfaceCore::control_pressed(int tag) {
  if (auto action = control_action(tag, snapshot_, expanded_)) send(*action);
}

}  // namespace host::pet
