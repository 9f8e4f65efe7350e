// The action marker: a small overlay just above another application's window
// at the point where the helper acts, shown for at most 0.85 seconds while
// that action is still allowed and the window is still exactly where the
// request said. Show and hide requests come from any thread; they touch only
// the generation under the marker's lock and queue the rest on the main
// thread, where ComputerActionIndicator, its panel and its fade timer live.
//
// The window is followed through the window system's events: the window list
// is looked at when the marker is shown and again only after an event of the
// window (which also re-checks a marker on screen at once, between ticks); a
// window the system cannot follow is looked at on every tick. The follow
// outlives its marker while the last look saw the window, and serves the next
// marker of that window: when no event came meanwhile, that marker is shown
// on the last look's answer.
//
// Coordinates: bounds and points in the window list's space (origin top-left
// of the main display, y down, points); panels in the window system's (origin
// bottom-left, y up).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "helper/marker/indicator_context.hpp"
#include "helper/panels/panels.hpp"
#include "helper/link/seams.hpp"
#include "platform/window_system/window_system.hpp"

namespace computer_use_helper::action_marker {

inline constexpr double kMarkerSide = 64;
inline constexpr double kMarkerTipInset = 14;
inline constexpr double kMarkerFreshness = 0.35;  // seconds from request to show step
inline constexpr double kMarkerLifetime = 0.85;   // seconds on screen at most
inline constexpr double kMarkerFade = 0.25;       // the last quarter second fades out
inline constexpr auto kMarkerTick = std::chrono::milliseconds(40);
inline constexpr auto kMarkerTickTolerance = std::chrono::milliseconds(10);

// Whether `bounds` contains `point`: the minimum edges inside, the maximum
// edges outside.
bool bounds_contain(const panels::PanelRect& bounds, const panels::PanelPoint& point);

struct ComputerActionMarker {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  panels::PanelRect bounds;
  panels::PanelPoint point;
  std::uint64_t epoch = 0;
  double created = 0;  // system uptime in seconds at the show request

  // Finite numbers, a process and a window, a frame over 1 by 1 that holds the point.
  bool valid() const;
  // Valid, and shown within 0.35 seconds of the request (never before it).
  bool fresh(double now) const;
  // The 64-point square whose top-left corner is 14 points up and left of
  // the point, clipped to the window's frame.
  panels::PanelRect frame() const;
  // `frame` in the window system's space for the first screen's maximum y.
  panels::PanelRect screen_frame(double top) const;
  // The point inside the marker's view (origin bottom-left); (14, 50) unclipped.
  panels::PanelPoint tip() const;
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
// Whether `generation` is current and the gate (the core) accepts `epoch`;
// false without a gate.
bool computer_action_marker_current(std::uint64_t epoch, std::uint64_t generation, seams::MarkerGate* gate);

class ComputerActionIndicator {
 public:
  // `gate` says whether the action is still allowed (nothing is shown without it).
  explicit ComputerActionIndicator(indicator_context::IndicatorContext context, seams::MarkerGate* gate = nullptr);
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
  // Main thread: stops the fade timer and orders the panel out; stops
  // following the window unless the last look saw it.
  void hide();

  const indicator_context::IndicatorContext& context() const { return context_; }
  bool fading() const { return timer_.has_value(); }

 private:
  void tick(const ComputerActionMarker& marker, std::uint64_t generation, double shown);
  // Main thread: follows the marker's window from now on (ending any earlier
  // follow, unless it follows that window and nothing happened to it since a
  // look that saw it); its events mark the last look outdated and re-check a
  // marker on screen.
  void follow_window(const ComputerActionMarker& marker);
  // Whether the window is still on screen at the marker's frame: the last
  // look's answer while the window is followed and no event came since, else
  // a new look.
  bool window_in_place(const ComputerActionMarker& marker);
  // Whether the last look listed the followed window.
  bool window_seen() const;
  // Ends the follow unless the last look saw its window.
  void end_follow_unless_seen();
  void stop_timer_and_order_out();

  indicator_context::IndicatorContext context_;
  seams::MarkerGate* gate_;
  std::optional<main_scheduler::MainScheduler::TimerId> timer_;
  std::unique_ptr<platform::window_system::WindowFollow> follow_;
  // Shared with the follow's events; a new follow gets new flags, so that the
  // steps an earlier one posted find theirs expired.
  struct FollowFlags {
    std::atomic<bool> changed{true};  // an event came since the last look
    std::atomic<bool> shown{false};   // a marker is on screen
  };
  std::shared_ptr<FollowFlags> follow_flags_;
  std::uint32_t followed_ = 0;
  // The last look's rows of the followed window.
  std::optional<std::vector<platform::window_system::Window>> window_rows_;
  struct Shown {
    ComputerActionMarker marker;
    std::uint64_t generation = 0;
  };
  std::optional<Shown> shown_;
};

// The marker as the core and the input code ask for it, from any thread:
// each request advances the generation and queues its step on the
// indicator's main thread. Start-up attaches the indicator once it is made;
// until then (and without one) a request changes only the generation.
class ActionMarker final : public seams::MarkerControl {
 public:
  void attach(std::shared_ptr<ComputerActionIndicator> indicator);
  std::shared_ptr<ComputerActionIndicator> indicator() const;

  void show(const seams::MarkerShow& request) override;
  void hide() override;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<ComputerActionIndicator> indicator_;
};

}  // namespace computer_use_helper::action_marker
