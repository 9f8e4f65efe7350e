// The action marker: a small overlay just above another application's window
// at the point where the helper acts, shown for at most 0.85 seconds while
// that action is still allowed and the window is still exactly where the
// request said. Show and hide requests come from any thread; they touch only
// the generation under the marker's lock and queue the rest on the main
// thread, where ComputerActionIndicator, its panel and its fade timer live.
//
// Coordinates: bounds and points in the window list's space (origin top-left
// of the main display, y down, points); panels in the window system's (origin
// bottom-left, y up).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "helper/indicator_context.hpp"
#include "helper/panels.hpp"
#include "platform/window_system/window_system.hpp"

extern "C" {
// Asks for the marker at (point_x, point_y) over window `window` of process
// `pid`, whose frame the request gave, for the action's control epoch.
void ov_computer_action_indicator_show(std::int32_t pid, std::uint32_t window, double point_x, double point_y,
                                       double bounds_x, double bounds_y, double bounds_width, double bounds_height,
                                       std::uint64_t epoch);
// Takes the marker off the screen, and cancels every show still queued.
void ov_computer_action_indicator_hide();
}

namespace computer_use_helper {

inline constexpr double kMarkerSide = 64;
inline constexpr double kMarkerTipInset = 14;
inline constexpr double kMarkerFreshness = 0.35;  // seconds from request to show step
inline constexpr double kMarkerLifetime = 0.85;   // seconds on screen at most
inline constexpr double kMarkerFade = 0.25;       // the last quarter second fades out
inline constexpr auto kMarkerTick = std::chrono::milliseconds(40);
inline constexpr auto kMarkerTickTolerance = std::chrono::milliseconds(10);

// Whether `bounds` contains `point`: the minimum edges inside, the maximum
// edges outside.
bool bounds_contain(const PanelRect& bounds, const PanelPoint& point);

struct ComputerActionMarker {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  PanelRect bounds;
  PanelPoint point;
  std::uint64_t epoch = 0;
  double created = 0;  // system uptime in seconds at the show request

  // Finite numbers, a process and a window, a frame over 1 by 1 that holds the point.
  bool valid() const;
  // Valid, and shown within 0.35 seconds of the request (never before it).
  bool fresh(double now) const;
  // The 64-point square whose top-left corner is 14 points up and left of
  // the point, clipped to the window's frame.
  PanelRect frame() const;
  // `frame` in the window system's space for the first screen's maximum y.
  PanelRect screen_frame(double top) const;
  // The point inside the marker's view (origin bottom-left); (14, 50) unclipped.
  PanelPoint tip() const;
  // Valid, and some row is the window, of the process, at layer 0, on
  // screen, with exactly the frame `bounds`.
  bool matches(std::span<const platform::window_system::Window> rows) const;
};

// The marker's alpha `elapsed` seconds after it was shown: 1 for the first
// 0.6 seconds, then linearly down to 0 at 0.85 seconds.
double marker_alpha(double elapsed);

// The generation tokens: every show and hide request advances the process's
// generation; a marker dies as soon as it has moved on.
std::uint64_t computer_action_marker_token();
std::uint64_t computer_action_marker_advance();
// Runs `hide` when `generation` is still current.
void computer_action_marker_hide_if_current(std::uint64_t generation, const std::function<void()>& hide);
// Whether `generation` is current and the installed validator accepts `epoch`.
bool computer_action_marker_current(std::uint64_t epoch, std::uint64_t generation);

class ComputerActionIndicator {
 public:
  explicit ComputerActionIndicator(IndicatorContext context);
  ~ComputerActionIndicator();
  ComputerActionIndicator(const ComputerActionIndicator&) = delete;
  ComputerActionIndicator& operator=(const ComputerActionIndicator&) = delete;

  // Main thread: whether the marker of `generation` may be on screen now.
  bool visible(const ComputerActionMarker& marker, std::uint64_t generation);
  // Main thread: the queued step of a show request: checks validity,
  // freshness and visibility, then shows.
  void show_step(const ComputerActionMarker& marker, std::uint64_t generation);
  // Main thread: puts the marker on screen and starts its fade timer.
  void show(const ComputerActionMarker& marker, std::uint64_t generation, double shown);
  // Main thread: stops the fade timer and orders the panel out.
  void hide();

  const IndicatorContext& context() const { return context_; }
  bool fading() const { return timer_.has_value(); }

 private:
  void tick(const ComputerActionMarker& marker, std::uint64_t generation, double shown);

  IndicatorContext context_;
  std::optional<MainScheduler::TimerId> timer_;
};

// The process's one indicator, which the C entries use; none until start-up
// installs it (a request then changes only the generation). A test installs
// its own and removes it (nullptr) afterwards.
void install_action_indicator(std::shared_ptr<ComputerActionIndicator> indicator);
std::shared_ptr<ComputerActionIndicator> installed_action_indicator();

}  // namespace computer_use_helper
