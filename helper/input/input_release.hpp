// How to let go of the left button a drag holds, also after a pause: one
// shared instance, released by computer_helper_cancel_input (the end of a
// drag, the helper's stop, a user's stop of sharing, every control
// synchronisation that interrupts).
#pragma once

#include <functional>
#include <mutex>

#include "helper/input/input_action.hpp"

namespace computer_use_helper::input_release {

class ComputerInputRelease {
 public:
  using Cleanup = std::function<void(input_action::ComputerInputPoint)>;

  // The button is held at `at`; `cleanup` lets go of it. A cleanup already
  // there is dropped without running.
  void hold(input_action::ComputerInputPoint at, Cleanup cleanup);
  // The held button moved.
  void moved(input_action::ComputerInputPoint to);
  // Runs the cleanup once, at the last held point, outside the lock; a second
  // cancel does nothing.
  void cancel();
  bool armed() const;

 private:
  mutable std::mutex lock_;
  Cleanup cleanup_;
  input_action::ComputerInputPoint point_;
};

ComputerInputRelease& computer_input_release();

// Lets go of a held button (the core calls it when input must stop at once).
void computer_helper_cancel_input();

}  // namespace computer_use_helper::input_release
