#include "platform/facilities.hpp"

#include "host/app.hpp"

namespace platform {

bool Facilities::complete() const {
  return tools && workspace && system_info && archiver && save_dialog && clock && volume && secret_store && auth_sheet &&
         browser && restarter && window_system && accessibility &&
         speech && audio_input && hotkeys && display_options;
}

std::shared_ptr<support::Clock> clock_of(const host::App& app) {
  const auto facilities = app.try_state<Facilities>();
  return facilities && facilities->clock ? facilities->clock : support::Clock::system();
}

support::Status install(host::App& app, Facilities facilities) {
  if (!facilities.complete()) return support::fail("the platform facilities need every facility");
  if (!app.manage(std::move(facilities))) return support::fail("the platform facilities are installed already");
  return support::ok();
}

}  // namespace platform
