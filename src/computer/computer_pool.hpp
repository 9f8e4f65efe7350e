// Computer Use's own worker threads. Calls to the helper application block for
// up to 45 s; they run here, never on the runtime's blocking pool, so a helper
// that hangs cannot starve file work, process starts or the quit.
//
//   computer_pool::submit([] { (void)computer_helper::request("permissions.status", {}, epoch); });
//
// Four threads named "computer-use-pool" (as much of it as the system keeps:
// "computer-use-po" on Linux), started by the first submit. At exit
// the pool drops the work still queued, waits for the work under way and joins
// its threads, before any other state of Computer Use is destroyed.
#pragma once

#include <functional>

namespace computer_pool {

inline constexpr unsigned kThreads = 4;

// Queues `work`; false once the pool has stopped (the work is dropped).
bool submit(std::function<void()> work);

// Stops the pool: queued work is dropped, work under way finishes, the threads
// are joined. Later submits fail. Called at exit; safe to call more than once.
void stop();

// Tests: blocks until nothing is queued or running (true), or `limit_ms` of
// real time has passed (false).
bool wait_idle(unsigned limit_ms = 10'000);

}  // namespace computer_pool
