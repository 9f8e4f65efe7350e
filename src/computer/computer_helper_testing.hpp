// Tests only: the Computer Use helper link's process-wide state, read and reset,
// and its clock replaced, so that every test starts from a fresh link.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/computer/computer_helper.hpp"
#include "support/clock.hpp"

namespace computer_helper::testing {

// Back to the state at start: the current connection is retired, closed and
// dropped, the reader threads are waited for (at most 10 s), the decision is
// paused at epoch 0, no failure, no scope, not shutting down, no grant awaited,
// no application, no helper path, the system clock. GENERATION keeps counting.
void reset();
// The clock of every deadline, sleep and poll of the link (the next connection
// and every operation from now on).
void set_clock(std::shared_ptr<support::Clock> clock);

// The connection in the module's slot (live or closed), if any.
std::shared_ptr<Client> current();
// The recorded failure's message.
std::optional<std::string> recorded_failure();
struct Decision {
  bool paused;
  std::uint64_t epoch;
};
Decision decision();
// Holds the launch slot (SPAWNING) as a launching thread would, until the
// lock is released.
std::unique_lock<std::mutex> hold_launch_slot();
// Reader threads still running, over all connections.
std::size_t readers();

}  // namespace computer_helper::testing
