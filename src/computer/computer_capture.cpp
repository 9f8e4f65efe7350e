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

// The sharing request engine ends the capture generation here once it lands.
void helper_stopped(std::uint64_t, std::optional<std::uint64_t>) {}

}  // namespace computer::capture
