/*
 * Turns show and hide requests from any thread into steps on the main thread, and drops those that
 * have been overtaken. A request advances a shared generation and carries the new number with it;
 * the queued step and each fade tick compare that number with the current one, so a later request
 * ends an earlier marker without having to find it. Visibility is worked out afresh at each tick
 * from the epoch, the permission, the session and the window list, and the marker goes as soon as
 * one of them fails.
 */
#include "helper/action_marker.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "helper/handler_slots.hpp"

namespace computer_use_helper {

namespace {

// Guards the generation only; never held while the validator runs or another
// lock is taken.
std::mutex marker_lock;
// Only goes up. The first request gets 1, so 0 means that none has been made yet.
std::uint64_t marker_generation = 0;

// Separate from the marker lock. Callers leave with their own shared_ptr, so an indicator replaced
// meanwhile stays alive until they are done.
std::mutex installed_lock;
std::shared_ptr<ComputerActionIndicator> installed_indicator;

bool all_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

}  // namespace

bool bounds_contain(const PanelRect& bounds, const PanelPoint& point) {
  return point.x >= bounds.x && point.x < bounds.max_x() && point.y >= bounds.y && point.y < bounds.max_y();
}

// The finite check comes first because an infinite width would pass the size comparison.
bool ComputerActionMarker::valid() const {
  return all_finite({bounds.x, bounds.y, bounds.width, bounds.height, point.x, point.y}) && pid > 0 &&
         window != 0 && bounds.width > 1 && bounds.height > 1 && bounds_contain(bounds, point);
}

bool ComputerActionMarker::fresh(double now) const {
  return valid() && now >= created && now - created <= kMarkerFreshness;
}

// For a window at (100, 100) of 400 by 300 and the point (105, 200), the left edge is clipped from
// 91 to 100 and the right edge is 155. The result is 55 by 64 with its top at 186.
PanelRect ComputerActionMarker::frame() const {
  const double left = std::max(point.x - kMarkerTipInset, bounds.x);
  const double top = std::max(point.y - kMarkerTipInset, bounds.y);
  const double right = std::min(point.x - kMarkerTipInset + kMarkerSide, bounds.max_x());
  const double bottom = std::min(point.y - kMarkerTipInset + kMarkerSide, bounds.max_y());
  // Reached when the square and the window do not overlap, as with a point far outside the bounds;
  // without it the size would be negative.
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

// The square's lower edge becomes its origin when y is flipped: with a top of 900 and a lower edge
// at 250, y is 650.
PanelRect ComputerActionMarker::screen_frame(double top) const {
  const auto square = frame();
  return {square.x, top - square.max_y(), square.width, square.height};
}

// Measured from the clipped square, so the tip stays on the point: in the example at frame() it is
// (5, 50) rather than (14, 50).
PanelPoint ComputerActionMarker::tip() const {
  const auto square = frame();
  return {point.x - square.x, square.max_y() - point.y};
}

bool ComputerActionMarker::matches(std::span<const platform::window_system::Window> rows) const {
  if (!valid()) return false;
  const platform::window_system::Bounds expected{bounds.x, bounds.y, bounds.width, bounds.height};
  return std::any_of(rows.begin(), rows.end(), [&](const platform::window_system::Window& row) {
    // The frame is compared exactly, so a window that has moved or changed size at all no longer
    // matches.
    return row.number == window && row.owner == std::int64_t{pid} &&
           row.layer == platform::window_system::normal_layer && row.on_screen && row.bounds == expected;
  });
}

// At 0.725 seconds, 0.125 remain, and 0.125 / 0.25 gives 0.5. The clamp holds the value at 1
// before the fade and at 0 after the end.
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
  // The lock is released again before `hide` runs, so `hide` may take other locks or ask for the
  // token itself.
  if (computer_action_marker_token() == generation) hide();
}

bool computer_action_marker_current(std::uint64_t epoch, std::uint64_t generation) {
  // The validator takes the core's state lock: it runs after the marker lock
  // is released.
  if (computer_action_marker_token() != generation) return false;
  return handler_slots::indicator_validator(epoch);
}

ComputerActionIndicator::ComputerActionIndicator(IndicatorContext context) : context_(std::move(context)) {}

ComputerActionIndicator::~ComputerActionIndicator() {
  // The timer's callback holds a bare `this`, so it must not outlive the object.
  if (timer_) context_.scheduler->cancel(*timer_);
}

bool ComputerActionIndicator::visible(const ComputerActionMarker& marker, std::uint64_t generation) {
  if (!computer_action_marker_current(marker.epoch, generation)) return false;
  if (!context_.permissions->granted(PermissionKind::accessibility)) return false;
  if (context_.window_system->session() != platform::window_system::Session::active) return false;
  const auto rows = context_.window_system->windows();
  // A window list that can't be read counts as not visible.
  if (!rows) return false;
  return marker.matches(*rows);
}

void ComputerActionIndicator::show_step(const ComputerActionMarker& marker, std::uint64_t generation) {
  const double now = context_.uptime();
  if (!marker.valid() || !marker.fresh(now) || !visible(marker, generation)) return;
  // The fade is timed from this step, not from the request, so waiting in the queue does not
  // shorten the display.
  show(marker, generation, now);
}

void ComputerActionIndicator::show(const ComputerActionMarker& marker, std::uint64_t generation, double shown) {
  // Stops the previous marker's timer first, so that one timer at most drives the panel. If the
  // panel can't be created below, no timer is left running.
  hide();
  const double top = context_.panels->screen_top().value_or(0);
  auto& panels = *context_.panels;
  if (!panels.exists(PanelKind::marker) && !panels.create(PanelKind::marker)) return;
  panels.set_frame(PanelKind::marker, marker.screen_frame(top));
  panels.set_tip(marker.tip());
  panels.set_alpha(PanelKind::marker, 1);
  panels.order_above(PanelKind::marker, marker.window);
  timer_ = context_.scheduler->repeat(kMarkerTick, kMarkerTickTolerance,
                                      [this, marker, generation, shown] { tick(marker, generation, shown); });
}

void ComputerActionIndicator::tick(const ComputerActionMarker& marker, std::uint64_t generation, double shown) {
  const double elapsed = context_.uptime() - shown;
  // A negative elapsed time, from a clock that went back, also ends the marker.
  if (elapsed >= 0 && elapsed < kMarkerLifetime && visible(marker, generation)) {
    context_.panels->set_alpha(PanelKind::marker, marker_alpha(elapsed));
    return;
  }
  hide();
}

// May be called when nothing is shown. The panel is taken off the screen but kept, and show() uses
// it again.
void ComputerActionIndicator::hide() {
  if (timer_) {
    context_.scheduler->cancel(*timer_);
    timer_.reset();
  }
  if (context_.panels->exists(PanelKind::marker)) context_.panels->order_out(PanelKind::marker);
}

void install_action_indicator(std::shared_ptr<ComputerActionIndicator> indicator) {
  std::lock_guard hold(installed_lock);
  installed_indicator = std::move(indicator);
}

std::shared_ptr<ComputerActionIndicator> installed_action_indicator() {
  std::lock_guard hold(installed_lock);
  return installed_indicator;
}

}  // namespace computer_use_helper

using computer_use_helper::ComputerActionIndicator;
using computer_use_helper::ComputerActionMarker;

extern "C" {

void ov_computer_action_indicator_show(std::int32_t pid, std::uint32_t window, double point_x, double point_y,
                                       double bounds_x, double bounds_y, double bounds_width, double bounds_height,
                                       std::uint64_t epoch) {
  const auto indicator = computer_use_helper::installed_action_indicator();
  // Read on the requesting thread, so time spent in the queue counts towards freshness: a step
  // that runs 0.4 seconds later shows nothing.
  const double created = indicator ? indicator->context().uptime() : 0;
  const auto generation = computer_use_helper::computer_action_marker_advance();
  if (!indicator) return;
  const ComputerActionMarker marker{
      pid, window, {bounds_x, bounds_y, bounds_width, bounds_height}, {point_x, point_y}, epoch, created};
  // The queued step doesn't keep the indicator alive; if it is gone by then, the step does
  // nothing.
  std::weak_ptr<ComputerActionIndicator> weak = indicator;
  indicator->context().scheduler->post([weak, marker, generation] {
    if (const auto shared = weak.lock()) shared->show_step(marker, generation);
  });
}

void ov_computer_action_indicator_hide() {
  // Advancing before anything else makes queued shows stale at once. If this hide gets 5 and a new
  // show gets 6 before the step runs, the step finds 6 and leaves the newer marker alone.
  const auto generation = computer_use_helper::computer_action_marker_advance();
  const auto indicator = computer_use_helper::installed_action_indicator();
  if (!indicator) return;
  std::weak_ptr<ComputerActionIndicator> weak = indicator;
  auto step = [weak, generation] {
    const auto shared = weak.lock();
    if (!shared) return;
    computer_use_helper::computer_action_marker_hide_if_current(generation, [&] { shared->hide(); });
  };
  // On the main thread the marker is gone before this returns; from other threads it goes when the
  // queue reaches the step.
  if (indicator->context().scheduler->on_main())
    step();
  else
    indicator->context().scheduler->post(std::move(step));
}

}
