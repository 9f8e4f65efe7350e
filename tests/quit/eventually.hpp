// Waiting in tests for something the application does on its own threads.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "tests/harness/fake_page.hpp"

namespace quit_test {

// True once `done` holds, polled within the usual limit of real time.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + test_support::kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace quit_test
