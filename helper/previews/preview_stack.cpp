/*
 * Turns each request payload and each user action into card, leader and toolbar state that a panel
 * can draw. Data enters through sync, which rebuilds the order and the images; arrange then
 * computes target rectangles, and the springs carry the card frames there through tick and
 * advance. Pointer and key handlers change the selection or the leader and end in the same
 * arrange, so there is one layout path. Visibility is derived from the order, the images and the
 * removed set whenever it is asked for, so a hovered or focused name left from a vanished card has
 * no effect.
 */
#include "helper/previews/preview_stack.hpp"

#include <algorithm>
#include <cmath>

#include "support/crypto.hpp"

namespace computer_use_helper::preview_stack {

namespace {

// At or below either minimum, arrange places no cards and redraw hides the toolbar.
constexpr double kMinimumStackWidth = 48;
constexpr double kMinimumStackHeight = 88;
// Two controls of 32 points, 36 apart, span 0 to 32 and 36 to 68, which fits in the 70 point
// toolbar.
constexpr double kToolbarWidth = 70;
constexpr double kToolbarHeight = 36;
constexpr double kControlSide = 32;
constexpr double kControlStep = 36;
constexpr double kKeyStep = 10;
constexpr double kShiftKeyStep = 40;
constexpr double kTopAlignBelow = 0.34;
constexpr double kBottomAlignAbove = 0.54;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. The bytes 00 00 01 40 give 320. The caller must ensure that four bytes exist from `at`.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t index = 0; index < 4; ++index)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + index]);
  return value;
}

bool lists_id(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Null when the key is absent or its value is not a string. The pointer leads into `object`, so it
// is good only while that JSON lives unchanged.
const std::string* text_of(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The minimum of 33 bytes is the 8 byte signature plus a whole IHDR chunk: 4 of length, 4 of type,
// 13 of data and 4 of checksum. That makes the reads at 16 and 20 stay in range. Only the header
// is examined here; the pixel data is not decoded. Copies of the image share the one byte string.
std::optional<PreviewImage> preview_png_image(std::string_view text) {
  if (!text.starts_with(kPreviewPngPrefix)) return std::nullopt;
  auto bytes = support::crypto::base64_decode(text.substr(kPreviewPngPrefix.size()));
  // Signature, then the IHDR chunk (length 13) with a width and height of at
  // most 2^31 - 1, as PNG allows.
  if (!bytes || bytes->size() < 33 || !bytes->starts_with(kPngSignature)) return std::nullopt;
  if (big_endian(*bytes, 8) != 13 || bytes->compare(12, 4, "IHDR") != 0) return std::nullopt;
  const auto width = big_endian(*bytes, 16), height = big_endian(*bytes, 20);
  if (width == 0 || height == 0 || width > 0x7fffffffU || height > 0x7fffffffU) return std::nullopt;
  PreviewImage image;
  image.width = width;
  image.height = height;
  image.png = std::make_shared<const std::string>(std::move(*bytes));
  return image;
}

PreviewStack::PreviewStack(preview_frames::PreviewSize size, std::shared_ptr<support::Clock> clock,
                           PreviewStackHost* host, std::shared_ptr<main_scheduler::MainScheduler> scheduler)
    : size_(size), clock_(std::move(clock)), host_(host), scheduler_(std::move(scheduler)) {
  controls_[1].opens_application = true;
  last_tick_ = uptime();
}

// The timer's callback holds `this`, so it has to be cancelled before the object goes.
PreviewStack::~PreviewStack() { stop_animation(); }

double PreviewStack::uptime() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

std::string_view PreviewStack::text(std::string_view english, std::string_view chinese) const {
  return locale_.starts_with("zh") ? chinese : english;
}

PreviewCard* PreviewStack::card(const std::string& id) {
  const auto found = cards_.find(id);
  return found == cards_.end() ? nullptr : &found->second;
}

// Keeps the request's order and drops cards without an image or closed by the user. Layout,
// painting, hit testing and the toolbar all build on this list.
std::vector<std::string> PreviewStack::visible_order() const {
  std::vector<std::string> out;
  for (const auto& id : order_) {
    const auto found = cards_.find(id);
    if (found != cards_.end() && found->second.frame_image && !removed.contains(id)) out.push_back(id);
  }
  return out;
}

// The selected card may have no image yet; then the last visible card leads without `selected_`
// being changed. Empty when nothing is visible.
std::string PreviewStack::front() const {
  const auto visible = visible_order();
  if (lists_id(visible, selected_)) return selected_;
  return visible.empty() ? std::string() : visible.back();
}

// The front card goes last so that it is painted over the others; hit_card walks this list
// backwards to match.
std::vector<std::string> PreviewStack::paint_order() const {
  const auto visible = visible_order();
  const auto lead = front();
  std::vector<std::string> out;
  for (const auto& id : visible)
    if (id != lead) out.push_back(id);
  if (!lead.empty()) out.push_back(lead);
  return out;
}

// Hover wins over focus. Both names are checked against the visible cards because remove_card does
// not clear them.
std::string PreviewStack::toolbar_identity() const {
  const auto visible = visible_order();
  if (lists_id(visible, hovered_)) return hovered_;
  if (lists_id(visible, focused_)) return focused_;
  return {};
}

// Starts at the image's left edge, 12 points inside the frame. Its bottom is at frame.y - 22 + 36
// = frame.y + 14, and the image's top at frame.y + 12, so the two overlap by 2 points and the
// pointer can cross from card to toolbar without a gap.
std::optional<preview_frames::PreviewRect> PreviewStack::toolbar_rect() const {
  const auto id = toolbar_identity();
  const auto found = cards_.find(id);
  if (id.empty() || found == cards_.end()) return std::nullopt;
  const auto& frame = found->second.frame;
  return preview_frames::PreviewRect{frame.x + kPreviewCardMargin, frame.y - kPreviewToolbarRise, kToolbarWidth,
                                     kToolbarHeight};
}

// Events are taken out first, because whether there were any decides below if the request's
// selection is used. The item pointers refer into `payload`, which stays unchanged during the
// call.
Json PreviewStack::sync(const Json& payload) {
  Json result = std::exchange(events_, Json::array());
  const auto busy = payload.find("busy");
  busy_ = busy != payload.end() && busy->is_boolean() && busy->get<bool>();
  const auto* locale = text_of(payload, "locale");
  locale_ = locale != nullptr ? *locale : "en";
  controls_[1].enabled = !busy_;
  controls_[0].label = text("Close preview", "关闭预览");
  controls_[1].label = text("Open original application", "打开原应用");

  std::vector<const Json*> items;
  if (const auto windows = payload.find("windows"); windows != payload.end() && windows->is_array())
    for (const auto& item : *windows)
      if (item.is_object() && text_of(item, "id") != nullptr) items.push_back(&item);
  std::set<std::string> ids;
  for (const auto* item : items) ids.insert(*text_of(*item, "id"));

  // A closed card stays suppressed while requests still list it; once a request omits the id, a
  // later one may bring the card back.
  std::erase_if(removed, [&](const std::string& id) { return !ids.contains(id); });
  // The ids are collected first, since remove_card erases from the map being walked here.
  std::vector<std::string> gone;
  for (const auto& [id, card] : cards_)
    if (!ids.contains(id)) gone.push_back(id);
  for (const auto& id : gone) remove_card(id);

  order_.clear();
  for (const auto* item : items) {
    const auto& id = *text_of(*item, "id");
    // A repeated id keeps its first position, while the loop below lets the last entry with that
    // id set the label and image.
    if (removed.contains(id) || lists_id(order_, id)) continue;
    order_.push_back(id);
  }
  for (const auto* item : items) {
    const auto& id = *text_of(*item, "id");
    if (removed.contains(id)) continue;
    auto& card = cards_[id];
    card.identity = id;
    const auto* title = text_of(*item, "title");
    const std::string name = title != nullptr ? *title : "application";
    card.label = locale_.starts_with("zh") ? "显示 " + name + " 预览" : "Show " + name + " preview";
    const auto* image = text_of(*item, "image");
    const std::optional<std::string> image_text = image != nullptr ? std::optional(*image) : std::nullopt;
    // Clearing the source as well makes the same image text count as new after the block is
    // lifted, so it is decoded again.
    if (blocked_images.contains(id)) {
      card.source.reset();
      card.frame_image.reset();
    } else if (native_identity && *native_identity == id) {
      // The live capture supplies this card's image.
    } else if (image_text != card.source) {
      // The text is remembered even when decoding fails, so an unchanged bad image is not decoded
      // again on each request.
      card.source = image_text;
      card.frame_image = image_text ? preview_png_image(*image_text) : std::nullopt;
    }
    card.help = std::string(text("Select a preview. Drag or use arrow keys to move the group inside Orvella.",
                                 "选择预览；拖动或使用方向键在 Orvella 内移动整组预览。"));
  }

  std::optional<preview_frames::PreviewRect> old_front;
  if (const auto* lead = card(front())) old_front = lead->image_rect();
  const auto before = selected_;
  // With events pending, the request was made without knowledge of the user's latest action, so
  // its selection is ignored and the local one stands.
  if (result.empty()) {
    const auto* chosen = text_of(payload, "selected");
    selected_ = chosen != nullptr ? *chosen : std::string();
  }
  if (!lists_id(order_, selected_)) selected_ = order_.empty() ? std::string() : order_.back();
  // When the group hangs from the bottom, a new front image of another height keeps the old one's
  // bottom edge instead of its top.
  if (bottom_aligned_ && old_front && selected_ != before)
    arrange(old_front->max_y());
  else
    arrange();
  return result;
}

void PreviewStack::remove_card(const std::string& id) {
  if (key_card_ == id) key_card_.clear();
  cards_.erase(id);
  motions_.erase(id);
}

// Only stores the size; the layout follows at the next arrange.
void PreviewStack::set_size(preview_frames::PreviewSize size) { size_ = size; }

// The source goes too, so the next sync decodes the same text again instead of seeing it as
// unchanged.
void PreviewStack::blank_cards() {
  for (auto& [id, card] : cards_) {
    card.frame_image.reset();
    card.source.reset();
    card.needs_display = true;
  }
}

// Lays out the visible cards around the leader and starts the springs if a card is off its target.
// `bottom`, when given, is the y where the front image's lower edge should land.
void PreviewStack::arrange(std::optional<double> bottom) {
  for (auto& [id, card] : cards_) card.hidden = !card.frame_image;
  const auto visible = visible_order();
  if (visible.empty() || size_.width <= kMinimumStackWidth || size_.height <= kMinimumStackHeight) {
    stop_animation();
    for (auto& control : controls_) control.hidden = true;
    return;
  }
  if (!placed_) {
    // First placement: a stack of 800 by 600 gives x = max(24, 370) = 370 and y = max(64, 120) =
    // 120.
    leader_ = {std::max(24.0, size_.width - 430), std::max(64.0, 0.2 * size_.height)};
    placed_ = true;
  }
  const auto lead = front();
  std::size_t k = visible.size() - 1;
  for (std::size_t index = 0; index < visible.size(); ++index)
    if (visible[index] == lead) k = index;
  std::vector<preview_frames::PreviewSize> sizes;
  for (const auto& id : visible) sizes.push_back(cards_.at(id).frame_image->size());
  // Leaves 20 points at the left, right and bottom and 70 at the top, where the toolbar rises
  // above the cards. For 800 by 600 the images get x 20 to 780 and y 70 to 580.
  const preview_frames::PreviewRect available{20, 70, size_.width - 40, size_.height - 90};
  auto frames =
      preview_frames::computer_preview_frames(sizes, static_cast<std::int64_t>(k), leader_, available, bottom_aligned_);
  // The first pass supplies the front image's fitted height, which the second needs: a bottom of
  // 500 and a height of 180 put the leader at y = 320.
  if (bottom)
    frames = preview_frames::computer_preview_frames(sizes, static_cast<std::int64_t>(k),
                                                     {leader_.x, *bottom - frames[k].height}, available, true);
  // The leader takes the position actually given, so the next arrow key starts from where the
  // group is and not from a point outside the area.
  leader_ = {frames[k].x, frames[k].y};
  for (std::size_t index = 0; index < visible.size(); ++index) {
    auto& card = cards_.at(visible[index]);
    const auto frame = frames[index].inset(-kPreviewCardMargin);
    // A new card starts at rest on its place instead of sliding in; an existing one keeps its
    // current frame and velocity.
    auto [motion, created] = motions_.try_emplace(visible[index], frame);
    // The dragged front card jumps to its target to stay under the pointer, while the others
    // follow on their springs.
    motion->second.move(frame, dragging_ && visible[index] == lead);
    card.front = visible[index] == lead;
    card.frame = motion->second.frame;
    card.in_view = true;
  }
  redraw();
  // Starting again while animating would overwrite the timer id, and the earlier timer could no
  // longer be cancelled.
  if (!animation_)
    for (const auto& [id, motion] : motions_)
      if (motion.frame != motion.target) {
        start_animation();
        break;
      }
}

void PreviewStack::start_animation() {
  // Resets the time base so that the first step does not count the idle time before it.
  last_tick_ = uptime();
  animation_ = true;
  if (scheduler_)
    timer_ = scheduler_->repeat(std::chrono::milliseconds(16), std::chrono::milliseconds(0), [this] { tick(); });
}

void PreviewStack::tick() {
  if (!animation_) return;
  const double now = uptime();
  const bool moving = advance(now - last_tick_, host_ != nullptr && host_->reduce_motion());
  last_tick_ = now;
  if (!moving) stop_animation();
}

void PreviewStack::stop_animation() {
  if (timer_ && scheduler_) scheduler_->cancel(*timer_);
  timer_.reset();
  animation_ = false;
}

bool PreviewStack::advance(double dt, bool reduce_motion) {
  bool moving = false;
  for (const auto& id : visible_order()) {
    const auto motion = motions_.find(id);
    if (motion == motions_.end()) continue;
    // The spring is stepped before the `||`; with the operands swapped, cards after the first
    // moving one would be skipped.
    moving = motion->second.advance(dt, reduce_motion) || moving;
    cards_.at(id).frame = motion->second.frame;
  }
  redraw();
  return moving;
}

// Marks all cards for drawing and places the toolbar from the holder's current frame, so it
// travels with a moving card. Closing the live card is labelled as stopping the sharing.
void PreviewStack::redraw() {
  for (auto& [id, card] : cards_) card.needs_display = true;
  const auto target = toolbar_identity();
  controls_[0].label = native_identity && *native_identity == target && !target.empty()
                           ? std::string(text("Stop sharing", "停止共享"))
                           : std::string(text("Close preview", "关闭预览"));
  const auto* holder = target.empty() ? nullptr : card(target);
  // A stack too small for a layout shows no toolbar either.
  const bool too_small = size_.width <= kMinimumStackWidth || size_.height <= kMinimumStackHeight;
  for (std::size_t j = 0; j < 2; ++j) {
    controls_[j].hidden = target.empty() || too_small;
    if (holder != nullptr)
      controls_[j].frame = {holder->frame.x + kPreviewCardMargin + kControlStep * static_cast<double>(j),
                            holder->frame.y - kPreviewToolbarRise, kControlSide, kControlSide};
  }
  if (host_ != nullptr) host_->redrawn();
}

// The alignment changes only outside a middle band, so it does not flip back and forth around one
// line: in a stack 600 high, y below 204 hangs the group from the top, above 324 from the bottom,
// and between them the former choice stays.
void PreviewStack::move_leader(preview_frames::PreviewPoint point) {
  leader_ = point;
  placed_ = true;
  if (point.y < kTopAlignBelow * size_.height) bottom_aligned_ = false;
  if (point.y > kBottomAlignAbove * size_.height) bottom_aligned_ = true;
  arrange();
}

std::optional<std::string> PreviewStack::hit_card(preview_frames::PreviewPoint point) const {
  const auto painted = paint_order();
  for (auto id = painted.rbegin(); id != painted.rend(); ++id)
    if (cards_.at(*id).image_rect().contains_rounded(point, kPreviewCornerRadius)) return *id;
  return std::nullopt;
}

bool PreviewStack::interactive(preview_frames::PreviewPoint point) const {
  if (hit_card(point)) return true;
  const auto toolbar = toolbar_rect();
  return toolbar && toolbar->contains(point);
}

// Over the toolbar nothing changes, otherwise its card would lose the hover and the buttons would
// vanish under the pointer. `actual` also clears the focus, so leaving the cards hides a toolbar
// that focus had kept up.
void PreviewStack::hover(preview_frames::PreviewPoint point, bool actual) {
  if (const auto toolbar = toolbar_rect(); toolbar && toolbar->contains(point)) return;
  const auto id = hit_card(point).value_or(std::string());
  if (actual) focused_.clear();
  if (hovered_ != id || actual) {
    hovered_ = id;
    redraw();
  }
}

void PreviewStack::cancel_interaction() {
  pointer_held_ = false;
  dragging_ = false;
  hovered_.clear();
  focused_.clear();
  for (auto& [id, card] : cards_) card.drag.reset();
  redraw();
}

void PreviewStack::record(const std::string& id, std::string_view action) {
  Json event = Json::object();
  event["id"] = id;
  event["action"] = action;
  events_.push_back(std::move(event));
}

// Does nothing while busy, for a card without an image, or for the card already selected, so no
// repeated event is recorded.
void PreviewStack::select(const std::string& id) {
  if (busy_) return;
  const auto* chosen = card(id);
  if (chosen == nullptr || !chosen->frame_image || id == selected_) return;
  std::optional<preview_frames::PreviewRect> old_front;
  if (const auto* lead = card(front())) {
    old_front = lead->image_rect();
    // The new front takes over the spot where the old front is now, even in the middle of its
    // movement.
    leader_ = {old_front->x, old_front->y};
  }
  selected_ = id;
  record(id, "select");
  if (bottom_aligned_ && old_front)
    arrange(old_front->max_y());
  else
    arrange();
}

// The toolbar's card comes first, so the buttons act on the card they hover over even when another
// is selected.
std::string PreviewStack::action_target() const {
  auto target = toolbar_identity();
  return target.empty() ? selected_ : target;
}

// Works while busy too, unlike select and open_selected. The id goes into `removed` so that the
// next sync does not recreate the card, and `target` is a copy that outlives the erased card for
// the host call.
void PreviewStack::close_selected() {
  const auto target = action_target();
  if (target.empty() || card(target) == nullptr) return;
  record(target, "close");
  removed.insert(target);
  remove_card(target);
  std::erase(order_, target);
  hovered_.clear();
  focused_.clear();
  if (selected_ == target) selected_ = order_.empty() ? std::string() : order_.back();
  if (host_ != nullptr) host_->capture_stop_from_preview(target);
  arrange();
  if (visible_order().empty() && host_ != nullptr) host_->order_out();
}

void PreviewStack::open_selected() {
  const auto target = action_target();
  const auto* chosen = card(target);
  if (!busy_ && chosen != nullptr && chosen->frame_image) record(target, "open");
}

void PreviewStack::focus(const std::string& id) {
  if (card(id) == nullptr) return;
  focused_ = id;
  key_card_ = id;
  redraw();
}

void PreviewStack::mouse_down(const std::string& id, preview_frames::PreviewPoint screen) {
  auto* pressed = card(id);
  if (pressed == nullptr || !pressed->in_view) return;
  select(id);
  hovered_ = id;
  pointer_held_ = true;
  focus(id);
  // Stored after select, whose layout can move the leader; an earlier value would make the group
  // jump at the first drag step.
  if (auto* still = card(id)) still->drag = PreviewCard::Drag{screen, leader_};
  redraw();
}

void PreviewStack::mouse_dragged(const std::string& id, preview_frames::PreviewPoint screen) {
  auto* moved = card(id);
  if (moved == nullptr || !moved->drag) return;
  const auto drag = *moved->drag;
  // The threshold holds only until the drag begins: a shift of (3, 2) is about 3.6 points and is
  // ignored, but later steps may come back that close to the start.
  if (!dragging_ && std::hypot(screen.x - drag.point.x, screen.y - drag.point.y) < kPreviewDragThreshold) return;
  dragging_ = true;
  // Screen y grows upward, the stack's downward.
  move_leader({drag.leader.x + (screen.x - drag.point.x), drag.leader.y - (screen.y - drag.point.y)});
  if (host_ != nullptr) host_->touch();
}

void PreviewStack::mouse_up(const std::string& id, preview_frames::PreviewPoint screen) {
  // The release position counts as a last drag step, so it must run before the drag state is
  // cleared.
  mouse_dragged(id, screen);
  if (auto* released = card(id)) released->drag.reset();
  dragging_ = false;
  pointer_held_ = false;
  arrange();
  if (host_ != nullptr) host_->pointer(screen);
}

void PreviewStack::cancel_drag(const std::string& id) {
  if (auto* held = card(id)) held->drag.reset();
}

// Arrow keys move the whole group whichever card has the keyboard, and escape closes
// action_target's card, which need not be `id`. A handled key returns true even when its action
// had no effect, such as a select while busy.
bool PreviewStack::key_down(const std::string& id, int code, bool shift) {
  if (card(id) == nullptr) return false;
  const double step = shift ? kShiftKeyStep : kKeyStep;
  const auto at = leader_;
  switch (static_cast<PreviewKey>(code)) {
    case PreviewKey::return_key:
    case PreviewKey::space:
      select(id);
      return true;
    case PreviewKey::escape:
      close_selected();
      return true;
    case PreviewKey::left:
      move_leader({at.x - step, at.y});
      return true;
    case PreviewKey::right:
      move_leader({at.x + step, at.y});
      return true;
    case PreviewKey::down:
      move_leader({at.x, at.y + step});
      return true;
    case PreviewKey::up:
      move_leader({at.x, at.y - step});
      return true;
  }
  return false;
}

void PreviewStack::accessibility_press(const std::string& id) {
  if (card(id) == nullptr) return;
  // Set before select so that the redraw within it already shows the toolbar on this card; focus
  // then also gives the card the keyboard.
  focused_ = id;
  select(id);
  focus(id);
  redraw();
}

}  // namespace computer_use_helper::preview_stack
