/*
 * Keeps one badge panel attached to the window last passed to show. A successful show records the
 * time and target, places the panel and starts a repeating timer; tick then re-reads the window
 * list and either repositions the badge or calls hide. Selection, renewal time and timer id are
 * the state these share, and hide clears the selection and the timer together.
 */
#include "helper/marker/monitoring_badge.hpp"

namespace computer_use_helper::monitoring_badge {

// Flips y from the list's downward axis to the panel's upward one. With top 1000 and a window at
// (200, 100) the origin is (204, 820); the 64-point panel then ends at 884, 16 below the window's
// top edge at 900.
panels::PanelPoint badge_origin(const panels::PanelRect& b, double top) {
  return {b.x + kBadgeInset, top - b.y - kBadgeDrop};
}

ComputerMonitoringIndicator::ComputerMonitoringIndicator(indicator_context::IndicatorContext context)
    : context_(std::move(context)) {}

ComputerMonitoringIndicator::~ComputerMonitoringIndicator() {
  // The timer's callback captures this, so it must not outlive the object.
  if (watchdog_) context_.scheduler->cancel(*watchdog_);
}

std::optional<panels::PanelRect> ComputerMonitoringIndicator::bounds(platform::window_system::WindowSystem& system,
                                                                     std::uint32_t window, std::int32_t pid) {
  const auto rows = system.windows();
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row.number != window || row.owner != std::int64_t{pid}) continue;
    // The first matching row settles the answer, so a failed test here ends the search; a side of
    // exactly 1 is refused.
    if (!row.on_screen || !(row.bounds.width > 1) || !(row.bounds.height > 1)) return std::nullopt;
    return panels::PanelRect{row.bounds.x, row.bounds.y, row.bounds.width, row.bounds.height};
  }
  return std::nullopt;
}

bool ComputerMonitoringIndicator::visible(platform::window_system::WindowSystem& system, std::uint32_t window,
                                          std::int32_t pid) {
  return bounds(system, window, pid).has_value();
}

void ComputerMonitoringIndicator::show(std::uint32_t window, std::int32_t pid) {
  const auto b = bounds(*context_.window_system, window, pid);
  if (!b) {
    hide();
    return;
  }
  renewed_ = context_.clock->wall_now();
  selected_ = Selected{window, pid};
  auto& panels = *context_.panels;
  if (!panels.exists(panels::PanelKind::badge) && !panels.create(panels::PanelKind::badge)) return;
  position(*b, window);
  panels.order_above(panels::PanelKind::badge, window);
  if (!watchdog_)
    watchdog_ = context_.scheduler->repeat(kBadgeWatchdog, kBadgeWatchdogTolerance, [this] { tick(); });
}

void ComputerMonitoringIndicator::position(const panels::PanelRect& frame, std::uint32_t window) {
  auto& panels = *context_.panels;
  const double top = panels.screen_top().value_or(frame.max_y());
  const auto origin = badge_origin(frame, top);
  const auto current = panels.frame(panels::PanelKind::badge);
  if (!current) return;
  // The watchdog comes here about eight times a second, so an unmoved window causes no set_frame
  // call.
  if (current->x != origin.x || current->y != origin.y)
    panels.set_frame(panels::PanelKind::badge, {origin.x, origin.y, panels::kBadgeSide, panels::kBadgeSide});
  if (!panels.visible(panels::PanelKind::badge)) panels.order_above(panels::PanelKind::badge, window);
}

void ComputerMonitoringIndicator::tick() {
  if (!selected_) return;
  if (context_.clock->wall_now() - renewed_ > kBadgeRenewal) {
    hide();
    return;
  }
  const auto b = bounds(*context_.window_system, selected_->id, selected_->pid);
  if (!b) {
    hide();
    return;
  }
  position(*b, selected_->id);
}

void ComputerMonitoringIndicator::hide() {
  if (context_.panels->exists(panels::PanelKind::badge)) context_.panels->order_out(panels::PanelKind::badge);
  selected_.reset();
  if (watchdog_) {
    context_.scheduler->cancel(*watchdog_);
    watchdog_.reset();
  }
}

}  // namespace computer_use_helper::monitoring_badge
