// The previews stack: the cards of the applications Computer Use works with,
// as the application's "preview.request" lists them, laid out as a fanned
// group hanging from a movable anchor (the leader), moved by springs, hit
// tested for the pointer, with a two-button toolbar (close, open original)
// over the hovered or focused card, and the user's select, close and open
// events kept for the next request's reply.
//
// A platform-free model: the previews panel draws what it holds and hands it
// the pointer, keys and accessibility presses. Geometry is in points of the
// stack's flipped space (origin top-left, y down); pointer positions handed
// in are screen positions (y up), used only as differences for drags.
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/capture/capture_preview.hpp"
#include "helper/base/main_scheduler.hpp"
#include "helper/previews/preview_frames.hpp"
#include "support/clock.hpp"

namespace computer_use_helper::preview_stack {

using Json = nlohmann::json;

inline constexpr double kPreviewCardMargin = 12;
inline constexpr double kPreviewCornerRadius = 10;
inline constexpr double kPreviewToolbarRise = 22;
inline constexpr double kPreviewDragThreshold = 4;
inline constexpr std::string_view kPreviewPngPrefix = "data:image/png;base64,";

// Key codes of the cards' keys.
enum class PreviewKey : int {
  return_key = 36,
  space = 49,
  escape = 53,
  left = 123,
  right = 124,
  down = 125,
  up = 126,
};

// A card's image: PNG bytes from the request, or a live frame. Its size in
// points is its size in pixels.
struct PreviewImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const std::string> png;
  capture_preview::CaptureImage pixels;
  preview_frames::PreviewSize size() const { return {static_cast<double>(width), static_cast<double>(height)}; }
};

// A "data:image/png;base64," URL whose rest is strict Base64 of a PNG with a
// well-formed header; nothing otherwise.
std::optional<PreviewImage> preview_png_image(std::string_view text);

struct PreviewCard {
  struct Drag {
    preview_frames::PreviewPoint point;   // the pointer's screen position at the press
    preview_frames::PreviewPoint leader;  // the stack's leader at the press
  };
  std::string identity;
  std::optional<PreviewImage> frame_image;
  std::optional<std::string> source;  // the request's image text behind frame_image
  bool front = false;
  bool hidden = true;
  bool in_view = false;  // laid out at least once
  preview_frames::PreviewRect frame;
  std::string label;  // accessibility label
  std::string help;   // accessibility help
  std::optional<Drag> drag;
  bool needs_display = false;

  preview_frames::PreviewRect image_rect() const { return frame.inset(kPreviewCardMargin); }
};

struct PreviewControl {
  bool opens_application = false;
  bool hovered = false;
  bool pressed = false;
  bool enabled = true;
  bool hidden = true;
  preview_frames::PreviewRect frame;
  std::string label;  // accessibility label and tooltip
};

// What the stack asks of the previews window around it.
class PreviewStackHost {
 public:
  virtual ~PreviewStackHost() = default;
  // A drag step renews the previews' lease.
  virtual void touch() = 0;
  // Re-evaluates hover and pointer pass-through at a screen position.
  virtual void pointer(std::optional<preview_frames::PreviewPoint> screen) = 0;
  // The user closed a card: stops the live capture when it shows that window.
  virtual void capture_stop_from_preview(const std::string& id) = 0;
  // The last visible card was closed.
  virtual void order_out() = 0;
  // The desktop asks for less motion.
  virtual bool reduce_motion() { return false; }
  // The stack changed what is to be drawn.
  virtual void redrawn() {}
};

class PreviewStack {
 public:
  static constexpr double kStepInterval = 1.0 / 60;

  // `scheduler` drives the animation (none: a test calls `tick`); `clock`'s
  // monotonic reading is the uptime.
  PreviewStack(preview_frames::PreviewSize size, std::shared_ptr<support::Clock> clock,
               PreviewStackHost* host = nullptr, std::shared_ptr<main_scheduler::MainScheduler> scheduler = nullptr);
  ~PreviewStack();
  PreviewStack(const PreviewStack&) = delete;
  PreviewStack& operator=(const PreviewStack&) = delete;

  // Applies a "preview.request" payload; returns the events recorded since
  // the previous sync (a JSON array) and forgets them.
  Json sync(const Json& payload);
  void arrange(std::optional<double> bottom = std::nullopt);
  void redraw();
  void move_leader(preview_frames::PreviewPoint point);
  // One animation step of the visible cards; true while any still moves.
  bool advance(double dt, bool reduce_motion);
  // The animation timer's tick: a step measured on the uptime.
  void tick();
  void stop_animation();
  void cancel_interaction();
  void set_size(preview_frames::PreviewSize size);
  // Every card loses its image (a stop of the live capture).
  void blank_cards();

  std::optional<std::string> hit_card(preview_frames::PreviewPoint point) const;
  bool interactive(preview_frames::PreviewPoint point) const;
  void hover(preview_frames::PreviewPoint point, bool actual);
  std::optional<preview_frames::PreviewRect> toolbar_rect() const;
  std::string toolbar_identity() const;
  std::vector<std::string> visible_order() const;
  std::vector<std::string> paint_order() const;
  std::string front() const;

  // The user's actions.
  void select(const std::string& id);
  void close_selected();
  void open_selected();

  // A card's pointer, keys, focus and accessibility press. Screen positions.
  void mouse_down(const std::string& id, preview_frames::PreviewPoint screen);
  void mouse_dragged(const std::string& id, preview_frames::PreviewPoint screen);
  void mouse_up(const std::string& id, preview_frames::PreviewPoint screen);
  // False when the key is not the card's (the platform handles it).
  bool key_down(const std::string& id, int code, bool shift);
  void accessibility_press(const std::string& id);
  // The card became the panel's keyboard focus.
  void focus(const std::string& id);
  void cancel_drag(const std::string& id);

  // English, or Chinese when the locale begins with "zh".
  std::string_view text(std::string_view english, std::string_view chinese) const;

  // State read by the previews window, the panel and tests.
  preview_frames::PreviewSize size() const { return size_; }
  const std::map<std::string, PreviewCard>& cards() const { return cards_; }
  PreviewCard* card(const std::string& id);
  const std::vector<std::string>& order() const { return order_; }
  const std::string& selected() const { return selected_; }
  const std::string& hovered() const { return hovered_; }
  const std::string& focused() const { return focused_; }
  // The card that has the panel's keyboard (its first responder): the last
  // one pressed or focused, while it exists. Pointer movement clears
  // `focused`, not this.
  const std::string& key_card() const { return key_card_; }
  bool dragging() const { return dragging_; }
  bool pointer_held() const { return pointer_held_; }
  bool busy() const { return busy_; }
  const std::string& locale() const { return locale_; }
  const Json& events() const { return events_; }
  preview_frames::PreviewPoint leader() const { return leader_; }
  bool bottom_aligned() const { return bottom_aligned_; }
  bool placed() const { return placed_; }
  bool animating() const { return animation_; }
  const std::map<std::string, preview_frames::ComputerPreviewMotion>& motions() const { return motions_; }
  const PreviewControl& close_control() const { return controls_[0]; }
  const PreviewControl& open_control() const { return controls_[1]; }
  PreviewControl& control(bool opens) { return controls_[opens ? 1 : 0]; }

  // Written by the previews window.
  std::optional<std::string> native_identity;
  std::set<std::string> blocked_images;
  std::set<std::string> removed;

 private:
  void remove_card(const std::string& id);
  void start_animation();
  void record(const std::string& id, std::string_view action);
  std::string action_target() const;
  double uptime() const;

  preview_frames::PreviewSize size_;
  std::shared_ptr<support::Clock> clock_;
  PreviewStackHost* host_;
  std::shared_ptr<main_scheduler::MainScheduler> scheduler_;

  std::map<std::string, PreviewCard> cards_;
  std::vector<std::string> order_;
  std::string selected_;
  std::string hovered_;
  std::string focused_;
  std::string key_card_;
  bool dragging_ = false;
  bool pointer_held_ = false;
  bool busy_ = false;
  std::string locale_ = "en";
  Json events_ = Json::array();
  preview_frames::PreviewPoint leader_;
  bool bottom_aligned_ = false;
  bool placed_ = false;
  std::map<std::string, preview_frames::ComputerPreviewMotion> motions_;
  bool animation_ = false;
  std::optional<main_scheduler::MainScheduler::TimerId> timer_;
  double last_tick_ = 0;
  PreviewControl controls_[2];
};

}  // namespace computer_use_helper::preview_stack
