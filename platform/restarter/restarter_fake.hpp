// A restarter for tests: counts the restarts it was asked for and does nothing else.
#pragma once

#include <atomic>

#include "platform/restarter/restarter.hpp"

namespace platform::restarter {

class FakeRestarter final : public Restarter {
 public:
  void restart() override { restarts_.fetch_add(1); }
  int restarts() const { return restarts_.load(); }

 private:
  std::atomic<int> restarts_{0};
};

}  // namespace platform::restarter
