// The monitoring badge: while the helper shares a window of another
// application, a 64-point teal glow pinned inside that window's top-left
// corner, moving with it. It takes no focus and no click. It removes itself
// when it is not renewed (`show`) for more than 3 seconds, or when the window
// disappears, leaves the screen or changes owner. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "helper/marker/indicator_context.hpp"
#include "helper/panels/panels.hpp"
#include "platform/window_system/window_system.hpp"

namespace computer_use_helper::monitoring_badge {

inline constexpr auto kBadgeWatchdog = std::chrono::milliseconds(125);
inline constexpr auto kBadgeWatchdogTolerance = std::chrono::milliseconds(25);
inline constexpr auto kBadgeRenewal = std::chrono::seconds(3);
inline constexpr double kBadgeInset = 4;    // points inside the window's left edge
inline constexpr double kBadgeDrop = 80;    // the panel's side plus 16 points below the window's top edge

// The badge panel's origin (window-system space) for a window frame `b`
// (window-list space) and the first screen's maximum y.
panels::PanelPoint badge_origin(const panels::PanelRect& b, double top);

class ComputerMonitoringIndicator {
 public:
  struct Selected {
    std::uint32_t id = 0;
    std::int32_t pid = 0;
    bool operator==(const Selected&) const = default;
  };

  explicit ComputerMonitoringIndicator(indicator_context::IndicatorContext context);
  ~ComputerMonitoringIndicator();
  ComputerMonitoringIndicator(const ComputerMonitoringIndicator&) = delete;
  ComputerMonitoringIndicator& operator=(const ComputerMonitoringIndicator&) = delete;

  // Marks the window, or hides the badge when the window cannot be found.
  void show(std::uint32_t window, std::int32_t pid);
  // Removes the badge and stops its watchdog.
  void hide();
  // Moves the panel onto the frame's corner and brings it up when it is not visible.
  void position(const panels::PanelRect& frame, std::uint32_t window);

  // The window's frame when the window list reports it on screen, owned by
  // `pid`, over 1 by 1 (the first row of that number and process decides).
  static std::optional<panels::PanelRect> bounds(platform::window_system::WindowSystem& system, std::uint32_t window,
                                                 std::int32_t pid);
  static bool visible(platform::window_system::WindowSystem& system, std::uint32_t window, std::int32_t pid);

  std::optional<Selected> selected() const { return selected_; }
  bool watching() const { return watchdog_.has_value(); }

 private:
  void tick();

  indicator_context::IndicatorContext context_;
  std::optional<Selected> selected_;
  std::optional<main_scheduler::MainScheduler::TimerId> watchdog_;
  support::Clock::Wall renewed_{};  // the distant past until the first show
};

}  // namespace computer_use_helper::monitoring_badge
