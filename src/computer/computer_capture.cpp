#include "src/computer/computer_capture.hpp"

#include <atomic>

#include "src/computer/computer_helper.hpp"

namespace computer::capture {

namespace {
std::atomic<bool> initialized{false};
}

void initialize(host::App& app) {
  if (initialized.exchange(true)) return;
  computer_helper::initialize(app);
}

// Window selection takes the picker's answer here once it lands.
void helper_selected(nlohmann::json) {}

// Nothing is shared before live sharing lands, so there is nothing to stop.
support::Status stop_if_current(host::App&, std::uint64_t) { return support::ok(); }

// The sharing request engine ends the capture generation here once it lands.
void helper_stopped(std::uint64_t, std::optional<std::uint64_t>) {}

}  // namespace computer::capture
