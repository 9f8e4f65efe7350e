#include "helper/marker/monitoring_badge.hpp"

namespace computer_use_helper {

PanelPoint badge_origin(const PanelRect& b, double top) { return {b.x + kBadgeInset, top - b.y - kBadgeDrop}; }

ComputerMonitoringIndicator::ComputerMonitoringIndicator(IndicatorContext context) : context_(std::move(context)) {}

ComputerMonitoringIndicator::~ComputerMonitoringIndicator() {
  if (watchdog_) context_.scheduler->cancel(*watchdog_);
}

std::optional<PanelRect> ComputerMonitoringIndicator::bounds(platform::window_system::WindowSystem& system,
                                                             std::uint32_t window, std::int32_t pid) {
  const auto rows = system.windows();
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row.number != window || row.owner != std::int64_t{pid}) continue;
    if (!row.on_screen || !(row.bounds.width > 1) || !(row.bounds.height > 1)) return std::nullopt;
    return PanelRect{row.bounds.x, row.bounds.y, row.bounds.width, row.bounds.height};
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
  if (!panels.exists(PanelKind::badge) && !panels.create(PanelKind::badge)) return;
  position(*b, window);
  panels.order_above(PanelKind::badge, window);
  if (!watchdog_)
    watchdog_ = context_.scheduler->repeat(kBadgeWatchdog, kBadgeWatchdogTolerance, [this] { tick(); });
}

void ComputerMonitoringIndicator::position(const PanelRect& frame, std::uint32_t window) {
  auto& panels = *context_.panels;
  const double top = panels.screen_top().value_or(frame.max_y());
  const auto origin = badge_origin(frame, top);
  const auto current = panels.frame(PanelKind::badge);
  if (!current) return;
  if (current->x != origin.x || current->y != origin.y)
    panels.set_frame(PanelKind::badge, {origin.x, origin.y, kBadgeSide, kBadgeSide});
  if (!panels.visible(PanelKind::badge)) panels.order_above(PanelKind::badge, window);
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
  if (context_.panels->exists(PanelKind::badge)) context_.panels->order_out(PanelKind::badge);
  selected_.reset();
  if (watchdog_) {
    context_.scheduler->cancel(*watchdog_);
    watchdog_.reset();
  }
}

}  // namespace computer_use_helper
