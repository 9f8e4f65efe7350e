/*
 * Keeps the previews panel in step with requests, input, capture events and a repeating timer.
 * sync and the capture hooks update the state kept here, then refresh_owner decides whether the
 * panel may show, pointer settles hover and click-through, and present draws the result. stack_ is
 * made by create_panel and dropped by clear, so most entry points test it first and some test it
 * again after an action. The capture fields and blocked_images_ outlive the stack and are copied
 * into it whenever they matter.
 */
#include "helper/previews/preview_window.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

#include "support/helper_protocol.hpp"
#include "support/json.hpp"

namespace computer_use_helper::preview_window {

namespace {

panels::PanelRect panel_rect(const preview_frames::PreviewRect& r) { return {r.x, r.y, r.width, r.height}; }

// {"main": N} with every value an unsigned 32-bit integer; 0 otherwise.
std::uint32_t anchor_of(const Json& payload) {
  const auto anchor = payload.find("anchor");
  if (anchor == payload.end() || !anchor->is_object()) return 0;
  for (const auto& [key, value] : anchor->items()) {
    if (!value.is_number_integer()) return 0;
    // The unsigned case is read first, because a value above the signed 64-bit range would turn
    // negative when read as signed. {"main": 4294967295} passes, while 4294967296 and -1 both give
    // 0 for the whole anchor.
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                   : value.get<std::int64_t>() < 0 ||
                                         value.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
      return 0;
  }
  const auto main = anchor->find("main");
  // The loop has already bounded each value, so the narrowing loses nothing. The 0 for a missing
  // "main" reads as no window in the owner lookup.
  return main == anchor->end() ? 0 : static_cast<std::uint32_t>(main->get<std::uint64_t>());
}

}  // namespace

// The returned function shares ownership of both objects, so they live as long as the lookup does.
// Each call reads a new scene and keeps nothing between calls.
PreviewOwnerLookup desktop_preview_owner(std::shared_ptr<platform::window_system::WindowSystem> system,
                                         std::shared_ptr<panels::PreviewsPanel> panel) {
  return [system = std::move(system), panel = std::move(panel)](
             std::uint32_t window) -> std::optional<preview_scope::ComputerPreviewOwner::Snapshot> {
    if (window == 0 || !system || !panel) return std::nullopt;
    // Read on each call, since the system gives the process another parent when its parent ends.
    // The signal 0 used with it below delivers nothing and only tests whether that process can be
    // signalled.
    const auto parent = static_cast<std::int32_t>(::getppid());
    const auto top = panel->screen_top();
    if (!top) return std::nullopt;
    auto scene = system->scene();
    if (!scene) return std::nullopt;
    // Collects the numbers of the windows on screen, whichever process owns them, while records
    // holds only the window asked for. If that window is missing from the scene, records stays
    // empty and validate decides on that.
    std::set<std::uint32_t> active;
    Json records = Json::array();
    bool parent_shows = false;
    for (const auto& row : scene->windows) {
      if (row.on_screen && row.number <= std::numeric_limits<std::uint32_t>::max())
        active.insert(static_cast<std::uint32_t>(row.number));
      if (row.on_screen && row.owner == parent) parent_shows = true;
      if (row.number != window) continue;
      Json record = Json::object();
      record["kCGWindowNumber"] = row.number;
      // The owner is optional in a scene row; without one the key is left out rather than filled
      // with a made-up process number.
      if (row.owner) record["kCGWindowOwnerPID"] = *row.owner;
      record["kCGWindowLayer"] = row.layer;
      record["kCGWindowIsOnscreen"] = row.on_screen;
      record["kCGWindowBounds"] = {{"X", row.bounds.x}, {"Y", row.bounds.y},
                                   {"Width", row.bounds.width}, {"Height", row.bounds.height}};
      records.push_back(std::move(record));
    }
    // A parent none of whose windows is on screen counts as hidden.
    return preview_scope::ComputerPreviewOwner::validate(window, parent, static_cast<std::int32_t>(::getpid()),
                                                         ::kill(parent, 0) == 0, !parent_shows, scene->foreground,
                                                         active, records, *top);
  };
}

// context_ is declared before renewed_, so the clock is already in place when it is read here. The
// clock must not be null.
ComputerPreviewWindow::ComputerPreviewWindow(PreviewWindowContext context)
    : context_(std::move(context)), renewed_(context_.clock->now()) {}

// The timer's callback and the panel's input both hold a plain pointer to this object, so clear
// must detach them before it goes away.
ComputerPreviewWindow::~ComputerPreviewWindow() { clear(); }

double ComputerPreviewWindow::uptime() const {
  return std::chrono::duration<double>(context_.clock->now().time_since_epoch()).count();
}

bool ComputerPreviewWindow::gate_matches(const preview_scope::ComputerPreviewScope& scope) const {
  return (context_.gate != nullptr ? *context_.gate : preview_scope::computer_preview_scope_gate()).matches(scope);
}

Json ComputerPreviewWindow::sync(const Json& payload) {
  const auto parsed = preview_scope::ComputerPreviewScope::parse(payload);
  // A refused payload returns before renewed_ is touched: it neither changes the current panel nor
  // keeps it alive.
  if (!parsed || !gate_matches(*parsed)) return Json::array();
  const auto visible = payload.find("visible");
  const bool wants_visible = visible != payload.end() && visible->is_boolean() && visible->get<bool>();
  if (!parsed->owner && wants_visible) return Json::array();
  // A new scope must not inherit cards, so the old stack goes first. The assignment follows
  // because clear resets scope_; with an equal scope the stack and its state carry on.
  if (scope_ != parsed) clear();
  scope_ = parsed;
  owner_id_ = anchor_of(payload);
  renewed_ = context_.clock->now();
  const auto windows = payload.find("windows");
  // One entry that is not an object voids the whole list: [{}, 3] is treated like an empty or
  // missing list, and the panel is removed.
  bool listed = false;
  if (windows != payload.end() && windows->is_array() && !windows->empty()) {
    listed = true;
    for (const auto& item : *windows)
      if (!item.is_object()) listed = false;
  }
  if (!listed) {
    // The events are taken before clear destroys the stack that holds them, so the caller still
    // receives them with the last answer.
    Json pending = stack_ ? stack_->events() : Json::array();
    clear();
    return pending;
  }
  requested_visible_ = wants_visible;
  if (!stack_) create_panel();
  // The stack may be new, so it needs the capture's identity and the blocked ids before it applies
  // the payload. A scope that does not own the capture gets no identity.
  stack_->native_identity = scope_->owns_capture(capture_owner_) ? capture_identity_ : std::nullopt;
  stack_->blocked_images = blocked_images_;
  auto result = stack_->sync(payload);
  // Comes after the stack's sync because the captured window's card may only exist now. It also
  // ends in refresh_owner, which shows or hides the panel for this request.
  apply_capture();
  return result;
}

void ComputerPreviewWindow::create_panel() {
  auto& panel = *context_.panel;
  if (!panel.exists()) panel.create();
  panel.set_input(this);
  stack_ = std::make_unique<preview_stack::PreviewStack>(
      preview_frames::PreviewSize{panels::kPreviewsPanelStart.width, panels::kPreviewsPanelStart.height},
      context_.clock, this, context_.scheduler);
  // The panel starts with an empty input region, so clicks pass through until present works out
  // the real one.
  ignores_mouse_ = true;
  panel.set_input_region({});
  if (context_.scheduler && !watchdog_)
    watchdog_ = context_.scheduler->repeat(kPreviewWatchdog, kPreviewWatchdogTolerance, [this] { watch(); });
}

// The limit itself still counts as alive: renewed at 100 s, a tick at 115 s refreshes and the next
// one clears.
void ComputerPreviewWindow::watch() {
  if (context_.clock->now() - renewed_ > kPreviewRenewal)
    clear();
  else
    refresh_owner();
}

// Settles the panel's visibility, place and stacking from a fresh look at the owner window. It
// runs on each timer tick and after each capture change, so it has to cost little when nothing
// moved.
void ComputerPreviewWindow::refresh_owner() {
  if (!stack_) return;
  auto& panel = *context_.panel;
  std::optional<preview_scope::ComputerPreviewOwner::Snapshot> owner;
  // A stopped capture keeps the panel hidden even while requests ask for it, and a stack with no
  // visible card has nothing to show.
  const bool wanted = scope_ && gate_matches(*scope_) && scope_->owner && requested_visible_ && !capture_stopped_ &&
                      !stack_->visible_order().empty();
  if (wanted && context_.owner) owner = context_.owner(owner_id_);
  // Hides without destroying: the stack keeps its cards, so a later tick can show them again once
  // the owner is back. Animation and drags end here because they would go on unseen.
  if (!owner) {
    panel.order_out();
    ignores_mouse_ = true;
    stack_->stop_animation();
    stack_->cancel_interaction();
    present();
    return;
  }
  const panels::PanelRect frame{owner->frame.x, owner->frame.y, owner->frame.width, owner->frame.height};
  const auto current = panel.frame();
  if (current != frame) {
    panel.set_frame(frame);
    // A move alone needs no new layout, since cards are placed relative to the panel. Only a
    // changed size, or a first frame, arranges them again.
    if (!current || current->width != frame.width || current->height != frame.height) {
      stack_->set_size({frame.width, frame.height});
      stack_->arrange();
    }
  }
  if (!panel.visible()) {
    panel.order_above(owner->window_id);
    stack_->arrange();
  }
  const double now = uptime();
  // Limits the stacking check to one per 100 ms. With ticks 33 ms apart that is about every fourth
  // tick: 99 ms is still too early, 132 ms is not.
  if (now - ordered_at_ >= std::chrono::duration<double>(kPreviewStackingCheck).count()) {
    ordered_at_ = now;
    if (!panel.above(owner->window_id)) panel.order_above(owner->window_id);
  }
  // The panel or its cards may have moved under a resting pointer, so hover is worked out again.
  // This call also does the drawing when the panel is visible.
  pointer(std::nullopt);
}

// Screen y and stack y run in opposite directions. With a frame at x 100 and max_y 900, the screen
// point (130, 880) becomes (30, 20).
preview_frames::PreviewPoint ComputerPreviewWindow::to_stack(preview_frames::PreviewPoint screen) const {
  const auto frame = context_.panel->frame().value_or(panels::kPreviewsPanelStart);
  return {screen.x - frame.x, frame.max_y() - screen.y};
}

void ComputerPreviewWindow::pointer(std::optional<preview_frames::PreviewPoint> at) {
  if (at) pointer_position_ = at;
  if (!stack_ || !context_.panel->visible()) return;
  // While a press or drag is held, hover is left alone and the panel keeps taking the mouse, so
  // the drag does not lose its events.
  if (stack_->pointer_held()) {
    ignores_mouse_ = false;
  } else {
    // No monitor reports the pointer's moves over other windows here: a
    // re-evaluation reads where it is now, when the panel can tell.
    auto p = pointer_position_;
    if (!at)
      if (const auto location = context_.panel->pointer_location())
        p = preview_frames::PreviewPoint{location->x, location->y};
    if (p) {
      const auto local = to_stack(*p);
      // The second argument tells the stack whether the pointer was really reported or only looked
      // up again.
      stack_->hover(local, at.has_value());
      ignores_mouse_ = !stack_->interactive(local);
    } else {
      ignores_mouse_ = true;
    }
  }
  present();
}

void ComputerPreviewWindow::foreign_button_up(preview_frames::PreviewPoint at) {
  if (stack_) stack_->cancel_interaction();
  pointer(at);
}

void ComputerPreviewWindow::touch() { renewed_ = context_.clock->now(); }

// Safe to repeat, and may run inside the timer's own callback through watch. The capture fields,
// blocked_images_ and owner_id_ are left alone, so a stack made later still knows which capture is
// running and which images are blocked.
void ComputerPreviewWindow::clear() {
  scope_.reset();
  pointer_position_.reset();
  requested_visible_ = false;
  pressed_card_.reset();
  pressed_control_.reset();
  if (stack_) {
    stack_->stop_animation();
    stack_->cancel_interaction();
    context_.panel->order_out();
    context_.panel->set_input(nullptr);
    context_.panel->destroy();
  }
  stack_.reset();
  ignores_mouse_ = true;
  if (watchdog_ && context_.scheduler) context_.scheduler->cancel(*watchdog_);
  watchdog_.reset();
}

void ComputerPreviewWindow::scope_changed(const preview_scope::ComputerPreviewScope& scope) {
  if (!gate_matches(scope)) return;
  // A repeated scope keeps its cards; a different one removes them at once instead of waiting for
  // the next request.
  if (scope_ == scope) return;
  clear();
}

// A new capture lifts what an earlier stop left behind: the stopped mark, the block on this id and
// its place in the stack's removed set. The old image is dropped so that it cannot show on the new
// card.
void ComputerPreviewWindow::capture_started(const std::string& identity, const std::optional<std::string>& owner) {
  capture_owner_ = owner;
  capture_identity_ = identity;
  capture_image_.reset();
  capture_running_ = true;
  capture_stopped_ = false;
  blocked_images_.erase(identity);
  if (stack_) stack_->removed.erase(identity);
  apply_capture();
}

void ComputerPreviewWindow::capture_frame(const capture_preview::CaptureImage& image, const std::string& identity) {
  // Frames of another window, or ones that arrive after a pause, are dropped. An accepted frame
  // also renews the panel, as a request does.
  if (!capture_running_ || capture_identity_ != identity) return;
  capture_image_ = image;
  renewed_ = context_.clock->now();
  apply_capture();
}

void ComputerPreviewWindow::capture_heartbeat() {
  if (capture_running_) renewed_ = context_.clock->now();
}

// A pause blocks only the captured card's image. A stop blocks the image of each card in the
// stack, blanks them and hides the panel, and capture_stopped_ then keeps refresh_owner from
// showing it again.
void ComputerPreviewWindow::capture_paused(bool stopped) {
  capture_image_.reset();
  capture_running_ = false;
  capture_stopped_ = stopped;
  if (capture_identity_) blocked_images_.insert(*capture_identity_);
  if (stopped && stack_) {
    for (const auto& [id, card] : stack_->cards()) blocked_images_.insert(id);
    stack_->blank_cards();
    stack_->stop_animation();
    stack_->cancel_interaction();
    context_.panel->order_out();
  }
  apply_capture();
}

void ComputerPreviewWindow::capture_resumed() {
  // A resume cannot undo a stop; that takes capture_started. The unblocked id reaches the stack
  // with the next apply_capture, such as the one for the next frame.
  if (capture_stopped_ || !capture_identity_) return;
  capture_running_ = true;
  blocked_images_.erase(*capture_identity_);
}

// Forgets the old capture without blocking its image or hiding the panel, because a new
// capture_started is expected to follow.
void ComputerPreviewWindow::capture_replaced() {
  capture_identity_.reset();
  capture_owner_.reset();
  capture_image_.reset();
  capture_running_ = false;
  if (stack_) stack_->native_identity.reset();
}

void ComputerPreviewWindow::apply_capture() {
  if (stack_ && scope_ && gate_matches(*scope_) && scope_->owns_capture(capture_owner_)) {
    stack_->native_identity = capture_identity_;
    stack_->blocked_images = blocked_images_;
    if (capture_identity_)
      if (auto* card = stack_->card(*capture_identity_)) {
        // Frames come often, so the cards are arranged again only when the image's size changes or
        // an image appears or goes. A second 800 by 600 frame just repaints the card.
        const auto before = card->frame_image ? std::optional(card->frame_image->size()) : std::nullopt;
        if (capture_image_ && capture_image_->width > 0 && capture_image_->height > 0) {
          preview_stack::PreviewImage image;
          image.width = capture_image_->width;
          image.height = capture_image_->height;
          image.pixels = *capture_image_;
          card->frame_image = std::move(image);
        } else {
          card->frame_image.reset();
        }
        card->source.reset();
        card->needs_display = true;
        const auto after = card->frame_image ? std::optional(card->frame_image->size()) : std::nullopt;
        if (after != before) stack_->arrange();
      }
  }
  // Runs even when the scope does not own the capture, since capture_stopped_ alone can decide
  // whether the panel shows.
  refresh_owner();
}

void ComputerPreviewWindow::capture_stop_from_preview(const std::string& id) {
  if (context_.capture_stop_from_preview) context_.capture_stop_from_preview(id);
}

void ComputerPreviewWindow::order_out() { context_.panel->order_out(); }

bool ComputerPreviewWindow::reduce_motion() { return context_.reduce_motion && context_.reduce_motion(); }

void ComputerPreviewWindow::present() {
  if (!stack_) return;
  auto& panel = *context_.panel;
  panels::PreviewsScene scene;
  std::vector<panels::PanelRect> region;
  // Relies on paint_order naming only cards that exist and have a frame_image: at throws for an
  // unknown id, and the image is read without a test.
  for (const auto& id : stack_->paint_order()) {
    const auto& card = stack_->cards().at(id);
    panels::PreviewsScene::Card drawn;
    drawn.frame = panel_rect(card.frame);
    drawn.front = card.front;
    drawn.width = card.frame_image->width;
    drawn.height = card.frame_image->height;
    drawn.png = card.frame_image->png;
    drawn.pixels = card.frame_image->pixels;
    drawn.label = card.label;
    drawn.help = card.help;
    scene.cards.push_back(std::move(drawn));
    // Only the image's area takes the pointer, not the whole card frame, so clicks beside the
    // image reach the window below.
    region.push_back(panel_rect(card.image_rect()));
  }
  for (std::size_t j = 0; j < 2; ++j) {
    const auto& control = j == 0 ? stack_->close_control() : stack_->open_control();
    scene.controls[j] = {panel_rect(control.frame), control.opens_application, control.hovered, control.pressed,
                         control.enabled, control.hidden, control.label};
  }
  if (const auto toolbar = stack_->toolbar_rect()) region.push_back(panel_rect(*toolbar));
  // A hidden panel takes no input. During a press the region grows to the whole panel, for example
  // 0, 0, 800, 600, so a drag that leaves its card is still followed.
  if (!panel.visible())
    region.clear();
  else if (stack_->pointer_held())
    region = {panels::PanelRect{0, 0, stack_->size().width, stack_->size().height}};
  panel.set_input_region(region);
  panel.draw(scene);
}

void ComputerPreviewWindow::panel_pointer(Pointer kind, panels::PanelPoint screen) {
  if (!stack_) return;
  // Both spaces are needed: the stack's mouse calls take the screen point, while hit tests use the
  // point local to the stack.
  const preview_frames::PreviewPoint at{screen.x, screen.y};
  const auto local = to_stack(at);
  switch (kind) {
    case Pointer::down: {
      // Controls are tried before cards, close before open, so a click on the toolbar never starts
      // a card drag.
      for (const bool opens : {false, true}) {
        auto& control = stack_->control(opens);
        if (!control.hidden && control.frame.contains(local)) {
          pressed_control_ = opens;
          control.pressed = true;
          present();
          return;
        }
      }
      pressed_card_ = stack_->hit_card(local);
      if (pressed_card_) stack_->mouse_down(*pressed_card_, at);
      break;
    }
    case Pointer::dragged:
      if (pressed_card_) stack_->mouse_dragged(*pressed_card_, at);
      break;
    case Pointer::up:
      // A control acts on release and only if the pointer is still over it, so sliding off cancels
      // the click. The press is forgotten before the action runs, and stack_ is tested again after
      // it.
      if (pressed_control_) {
        auto& control = stack_->control(*pressed_control_);
        control.pressed = false;
        const bool opens = *pressed_control_;
        pressed_control_.reset();
        if (!control.hidden && control.enabled && control.frame.contains(local)) {
          if (opens)
            stack_->open_selected();
          else
            stack_->close_selected();
        }
        if (stack_) present();
        return;
      }
      if (pressed_card_) {
        // Copied because the reset on the next line destroys the stored id.
        const auto id = *pressed_card_;
        pressed_card_.reset();
        stack_->mouse_up(id, at);
        return;
      }
      break;
    case Pointer::moved:
    case Pointer::entered:
    case Pointer::exited:
      break;
  }
  if (stack_) {
    for (const bool opens : {false, true}) {
      auto& control = stack_->control(opens);
      control.hovered = !control.hidden && control.frame.contains(local);
    }
  }
  pointer(at);
}

bool ComputerPreviewWindow::panel_key(int code, bool shift) {
  // False tells the panel that the key was not used here.
  if (!stack_ || stack_->key_card().empty()) return false;
  return stack_->key_down(stack_->key_card(), code, shift);
}

void ComputerPreviewWindow::panel_press(std::size_t index) {
  if (!stack_) return;
  // The index counts in paint order, the order in which present filled the scene. One past the
  // end, as after a card has gone, is ignored.
  const auto painted = stack_->paint_order();
  if (index >= painted.size()) return;
  stack_->accessibility_press(painted[index]);
  if (stack_) present();
}

void ComputerPreviewWindow::panel_control_press(bool opens) {
  if (!stack_) return;
  const auto& control = stack_->control(opens);
  if (control.hidden || !control.enabled) return;
  if (opens)
    stack_->open_selected();
  else
    stack_->close_selected();
  if (stack_) present();
}

support::Result<Json> ComputerPreviewWindow::request(const Json& payload) {
  // The controller lives on the main thread; another thread waits for it there.
  const auto& scheduler = context_.scheduler;
  if (!scheduler || scheduler->on_main()) return sync(payload);
  std::promise<Json> done;
  auto waiting = done.get_future();
  // The references captured here stay valid because the caller waits below until the work has run.
  // The main thread must therefore not be waiting for that caller, or neither would go on.
  scheduler->post([&] { done.set_value(sync(payload)); });
  return waiting.get();
}

}  // namespace computer_use_helper::preview_window
