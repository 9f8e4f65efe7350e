#include "helper/input/input_release.hpp"

#include <utility>

namespace computer_use_helper::input_release {

void ComputerInputRelease::hold(input_action::ComputerInputPoint at, Cleanup cleanup) {
  std::lock_guard hold(lock_);
  point_ = at;
  cleanup_ = std::move(cleanup);
}

void ComputerInputRelease::moved(input_action::ComputerInputPoint to) {
  std::lock_guard hold(lock_);
  point_ = to;
}

void ComputerInputRelease::cancel() {
  Cleanup cleanup;
  input_action::ComputerInputPoint point;
  {
    std::lock_guard hold(lock_);
    cleanup = std::exchange(cleanup_, nullptr);
    point = point_;
  }
  if (cleanup) cleanup(point);
}

bool ComputerInputRelease::armed() const {
  std::lock_guard hold(lock_);
  return static_cast<bool>(cleanup_);
}

ComputerInputRelease& computer_input_release() {
  static ComputerInputRelease release;
  return release;
}

void computer_helper_cancel_input() { computer_input_release().cancel(); }

}  // namespace computer_use_helper::input_release
