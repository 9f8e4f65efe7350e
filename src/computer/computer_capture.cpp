#include "src/computer/computer_capture.hpp"

#include <atomic>

namespace computer::capture {

namespace {
std::atomic<bool> initialized{false};
}

void initialize(host::App&) {
  if (initialized.exchange(true)) return;
  // The helper link starts here once it lands.
}

}  // namespace computer::capture
