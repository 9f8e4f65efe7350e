/*
 * Turns show and hide requests from any thread into steps on the main thread, tied together by one
 * process-wide generation number. A show request advances the number and posts show_step, which
 * checks freshness, follows the window, looks at it and puts the panel up. From then on timer
 * ticks and window events ask visible again and hide the marker at the first no. A newer request
 * thus outdates a marker without touching it.
 */
#include "helper/marker/action_marker.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace computer_use_helper::action_marker {

namespace {

// Guards the generation only; never held while the validator runs or another
// lock is taken.
std::mutex marker_lock;
std::uint64_t marker_generation = 0;

bool all_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

}  // namespace

bool bounds_contain(const panels::PanelRect& bounds, const panels::PanelPoint& point) {
  return point.x >= bounds.x && point.x < bounds.max_x() && point.y >= bounds.y && point.y < bounds.max_y();
}

bool ComputerActionMarker::valid() const {
  return all_finite({bounds.x, bounds.y, bounds.width, bounds.height, point.x, point.y}) && pid > 0 &&
         window != 0 && bounds.width > 1 && bounds.height > 1 && bounds_contain(bounds, point);
}

bool ComputerActionMarker::fresh(double now) const {
  return valid() && now >= created && now - created <= kMarkerFreshness;
}

// With bounds.x 100, width 500 and point.x 105, left is max(91, 100) = 100 and right is min(155,
// 600) = 155, so the square is 55 wide. The empty result covers a point too far outside the bounds
// for the square to reach them.
panels::PanelRect ComputerActionMarker::frame() const {
  const double left = std::max(point.x - kMarkerTipInset, bounds.x);
  const double top = std::max(point.y - kMarkerTipInset, bounds.y);
  const double right = std::min(point.x - kMarkerTipInset + kMarkerSide, bounds.max_x());
  const double bottom = std::min(point.y - kMarkerTipInset + kMarkerSide, bounds.max_y());
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

// The flip makes the lower edge the origin: with top 900 and a square from y 100 to 164, the
// result starts at 900 - 164 = 736.
panels::PanelRect ComputerActionMarker::screen_frame(double top) const {
  const auto square = frame();
  return {square.x, top - square.max_y(), square.width, square.height};
}

panels::PanelPoint ComputerActionMarker::tip() const {
  const auto square = frame();
  return {point.x - square.x, square.max_y() - point.y};
}

bool ComputerActionMarker::matches(std::span<const platform::window_system::Window> rows) const {
  if (!valid()) return false;
  const platform::window_system::Bounds expected{bounds.x, bounds.y, bounds.width, bounds.height};
  return std::any_of(rows.begin(), rows.end(), [&](const platform::window_system::Window& row) {
    return row.number == window && row.owner == std::int64_t{pid} &&
           row.layer == platform::window_system::normal_layer && row.on_screen && row.bounds == expected;
  });
}

// At 0.725 seconds this gives 0.125 * 4 = 0.5; the clamp holds it at 1 before the fade and at 0
// after the lifetime.
double marker_alpha(double elapsed) {
  return std::clamp((kMarkerLifetime - elapsed) * (1.0 / kMarkerFade), 0.0, 1.0);
}

std::uint64_t computer_action_marker_token() {
  std::lock_guard hold(marker_lock);
  return marker_generation;
}

std::uint64_t computer_action_marker_advance() {
  std::lock_guard hold(marker_lock);
  return ++marker_generation;
}

void computer_action_marker_hide_if_current(std::uint64_t generation, const std::function<void()>& hide) {
  if (computer_action_marker_token() == generation) hide();
}

bool computer_action_marker_current(std::uint64_t epoch, std::uint64_t generation, seams::MarkerGate* gate) {
  // The gate takes the core's state lock: it is asked after the marker lock
  // is released.
  if (computer_action_marker_token() != generation) return false;
  return gate != nullptr && gate->marker(epoch);
}

ComputerActionIndicator::ComputerActionIndicator(indicator_context::IndicatorContext context, seams::MarkerGate* gate)
    : context_(std::move(context)), gate_(gate) {}

ComputerActionIndicator::~ComputerActionIndicator() {
  follow_.reset();  // no event's call begins after this
  // The timer's callback holds a plain this, so it must not outlive the indicator.
  if (timer_) context_.scheduler->cancel(*timer_);
}

bool ComputerActionIndicator::visible(const ComputerActionMarker& marker, std::uint64_t generation) {
  if (!computer_action_marker_current(marker.epoch, generation, gate_)) return false;
  if (!context_.permissions->granted(permissions::PermissionKind::accessibility)) return false;
  if (context_.window_system->session() != platform::window_system::Session::active) return false;
  // Asked last, because a look costs a window listing and clears the changed flag: a marker
  // refused earlier leaves the flag set for the next question.
  return window_in_place(marker);
}

bool ComputerActionIndicator::window_in_place(const ComputerActionMarker& marker) {
  // The flag is cleared before the look: an event during the look makes the
  // next question look again.
  if (!follow_ || !follow_->following() || follow_flags_->changed.exchange(false)) {
    // Dropped first, so that a failed listing answers no instead of repeating an older look. An
    // empty list means that the look worked but the window was absent; window_seen treats both
    // alike.
    window_rows_.reset();
    if (auto rows = context_.window_system->windows()) {
      std::erase_if(*rows, [&](const platform::window_system::Window& row) { return row.number != followed_; });
      window_rows_ = std::move(*rows);
    }
  }
  return window_rows_ && marker.matches(*window_rows_);
}

void ComputerActionIndicator::follow_window(const ComputerActionMarker& marker) {
  // The follow of an earlier marker's window serves this one while nothing
  // happened to the window since a look that found it.
  if (follow_ && follow_->following() && followed_ == marker.window && !follow_flags_->changed && window_seen()) return;
  follow_.reset();
  // New flags start as changed, so the first window_in_place after this looks at the window list.
  follow_flags_ = std::make_shared<FollowFlags>();
  followed_ = marker.window;
  window_rows_.reset();
  std::weak_ptr<FollowFlags> weak = follow_flags_;
  auto scheduler = context_.scheduler;
  // The event itself touches only the atomic flags and the scheduler; this is passed on for the
  // posted step to use on the main thread.
  follow_ = context_.window_system->follow(marker.window, [this, weak, scheduler] {
    const auto flags = weak.lock();
    if (!flags) return;
    flags->changed = true;
    // While a marker is up it is re-checked on the main thread at once, not
    // at the next tick; between markers the next show looks again.
    if (!flags->shown) return;
    scheduler->post([this, weak] {
      // The flags are tested before shown_ because they expire when the indicator is destroyed,
      // and then this is gone too. An empty shown_ means the marker was taken down while the step
      // waited.
      if (!weak.lock() || !shown_) return;
      if (!visible(shown_->marker, shown_->generation)) hide();
    });
  });
}

bool ComputerActionIndicator::window_seen() const { return window_rows_ && !window_rows_->empty(); }

// A window that only moved is still listed, so its follow is kept for the next marker; one missing
// from the last look, or never looked at, loses follow, flags and rows together.
void ComputerActionIndicator::end_follow_unless_seen() {
  if (window_seen()) return;
  follow_.reset();
  follow_flags_.reset();
  window_rows_.reset();
}

void ComputerActionIndicator::show_step(const ComputerActionMarker& marker, std::uint64_t generation) {
  // Read before the look, so that the time the look takes counts towards the lifetime. A request
  // made at uptime 10.0 can be shown at 10.3 but is dropped at 10.4, so a busy main thread does
  // not mark an old action.
  const double now = context_.uptime();
  if (!marker.valid() || !marker.fresh(now)) return;
  // Followed before the look, so that no change after it goes unseen.
  follow_window(marker);
  if (!visible(marker, generation)) {
    // A marker still up belongs to an outdated generation: its next tick ends it.
    end_follow_unless_seen();
    return;
  }
  show(marker, generation, now);
}

void ComputerActionIndicator::show(const ComputerActionMarker& marker, std::uint64_t generation, double shown) {
  stop_timer_and_order_out();
  const double top = context_.panels->screen_top().value_or(0);
  auto& panels = *context_.panels;
  if (!panels.exists(panels::PanelKind::marker) && !panels.create(panels::PanelKind::marker)) {
    hide();
    return;
  }
  panels.set_frame(panels::PanelKind::marker, marker.screen_frame(top));
  panels.set_tip(marker.tip());
  // The panel is reused, and an earlier fade may have left it nearly transparent.
  panels.set_alpha(panels::PanelKind::marker, 1);
  panels.order_above(panels::PanelKind::marker, marker.window);
  shown_ = Shown{marker, generation};
  // An event between the look and this line posts no re-check, but it has set changed, so the
  // first tick looks again.
  if (follow_flags_) follow_flags_->shown = true;
  timer_ = context_.scheduler->repeat(kMarkerTick, kMarkerTickTolerance,
                                      [this, marker, generation, shown] { tick(marker, generation, shown); });
}

void ComputerActionIndicator::tick(const ComputerActionMarker& marker, std::uint64_t generation, double shown) {
  const double elapsed = context_.uptime() - shown;
  if (elapsed >= 0 && elapsed < kMarkerLifetime && visible(marker, generation)) {
    context_.panels->set_alpha(panels::PanelKind::marker, marker_alpha(elapsed));
    return;
  }
  hide();
}

void ComputerActionIndicator::stop_timer_and_order_out() {
  if (timer_) {
    context_.scheduler->cancel(*timer_);
    timer_.reset();
  }
  // Lowered so that later events post no re-check; clearing shown_ makes the steps already posted
  // return.
  if (follow_flags_) follow_flags_->shown = false;
  shown_.reset();
  if (context_.panels->exists(panels::PanelKind::marker)) context_.panels->order_out(panels::PanelKind::marker);
}

void ComputerActionIndicator::hide() {
  end_follow_unless_seen();
  stop_timer_and_order_out();
}

void ActionMarker::attach(std::shared_ptr<ComputerActionIndicator> indicator) {
  std::lock_guard hold(lock_);
  indicator_ = std::move(indicator);
}

// Returns a copy, so the indicator stays alive for the caller once the lock is released, even if
// attach replaces it.
std::shared_ptr<ComputerActionIndicator> ActionMarker::indicator() const {
  std::lock_guard hold(lock_);
  return indicator_;
}

void ActionMarker::show(const seams::MarkerShow& request) {
  const auto held = indicator();
  // Read on the requesting thread, so that the wait in the main thread's queue counts against
  // freshness.
  const double created = held ? held->context().uptime() : 0;
  const auto generation = computer_action_marker_advance();
  if (!held) return;
  const ComputerActionMarker marker{request.pid,
                                    request.window,
                                    {request.bounds_x, request.bounds_y, request.bounds_width, request.bounds_height},
                                    {request.point_x, request.point_y},
                                    request.epoch,
                                    created};
  std::weak_ptr<ComputerActionIndicator> weak = held;
  held->context().scheduler->post([weak, marker, generation] {
    if (const auto shared = weak.lock()) shared->show_step(marker, generation);
  });
}

void ActionMarker::hide() {
  // Advanced before anything is queued: if a show took 5 and this takes 6, the step for 5 finds 6
  // and shows nothing. If a later show takes 7 before the hide step runs, that step does nothing,
  // and the old marker ends with the new show or at its own next tick.
  const auto generation = computer_action_marker_advance();
  const auto held = indicator();
  if (!held) return;
  std::weak_ptr<ComputerActionIndicator> weak = held;
  auto step = [weak, generation] {
    const auto shared = weak.lock();
    if (!shared) return;
    computer_action_marker_hide_if_current(generation, [&] { shared->hide(); });
  };
  if (held->context().scheduler->on_main())
    step();
  else
    held->context().scheduler->post(std::move(step));
}

}  // namespace computer_use_helper::action_marker
