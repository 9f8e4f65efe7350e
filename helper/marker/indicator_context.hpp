// What the action marker and the monitoring badge use: the helper's clock
// (the monotonic reading is the system uptime), its Accessibility trust, the
// window list and session, the panels, and the main thread's scheduler.
#pragma once

#include <memory>

#include "helper/desktop/facilities.hpp"
#include "helper/base/main_scheduler.hpp"
#include "helper/panels/panels.hpp"

namespace computer_use_helper::indicator_context {

struct IndicatorContext {
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<permissions::Permissions> permissions;
  std::shared_ptr<platform::window_system::WindowSystem> window_system;
  std::shared_ptr<panels::Panels> panels;
  std::shared_ptr<main_scheduler::MainScheduler> scheduler;

  static IndicatorContext of(const facilities::HelperFacilities& facilities,
                             std::shared_ptr<main_scheduler::MainScheduler> scheduler) {
    return {facilities.clock, facilities.permissions, facilities.window_system, facilities.panels,
            std::move(scheduler)};
  }

  // Seconds on the monotonic clock: the system uptime, not counting sleep.
  double uptime() const {
    return std::chrono::duration<double>(clock->now().time_since_epoch()).count();
  }
};

}  // namespace computer_use_helper::indicator_context
