// Computer Use's own worker threads, for the blocking work that still waits
// for the helper from inside (window sharing and the control commands): such a
// wait lasts up to 45 s, so it runs here, never on
// the runtime's blocking pool, and a helper that hangs cannot starve file
// work, process starts or the quit. Work that only awaits the link needs no
// thread at all.
//
//   computer_pool::submit([] { (void)runtime::block_on(computer_helper::request("permissions.status", {}, epoch)); });
//
// Four threads named "computer-use-pool" (as much of it as the system keeps:
// "computer-use-po" on Linux), started by the first submit. At exit
// the pool drops the work still queued, waits for the work under way and joins
// its threads, before any other state of Computer Use is destroyed.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace computer_pool {

inline constexpr unsigned kThreads = 4;

// Queues `work`; false once the pool has stopped (the work is dropped).
bool submit(std::function<void()> work);

// Stops the pool: queued work is dropped, work under way finishes, the threads
// are joined. Later submits fail. Called at exit; safe to call more than once.
void stop();

// Runs `work` on the pool and waits for it without holding a runtime thread.
// None when the work did not finish: the pool has stopped (the work was
// dropped), or it ended with an exception.
template <class F>
runtime::Task<std::optional<std::invoke_result_t<F&>>> run(F work) {
  using T = std::invoke_result_t<F&>;
  auto [sender, receiver] = runtime::oneshot<T>();
  auto slot = std::make_shared<runtime::OneshotSender<T>>(std::move(sender));
  const bool queued = submit([slot, work = std::move(work)]() mutable {
    try {
      slot->send(work());
    } catch (...) {
      // Dropping the sender unsent tells the waiter that the work did not finish.
    }
    slot.reset();
  });
  if (!queued) co_return std::nullopt;
  slot.reset();
  auto done = co_await receiver.recv();
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

// A command's job: `work` (giving a support::Result) on the pool, or the
// failure `incomplete` when it did not finish.
template <class F>
runtime::Task<std::invoke_result_t<F&>> answer(F work, std::string_view incomplete) {
  auto job = run(std::move(work));  // named: a temporary awaited in place is destroyed twice by g++ 12
  auto done = co_await std::move(job);
  if (!done) co_return support::fail(std::string(incomplete));
  co_return std::move(*done);
}

// Tests: blocks until nothing is queued or running (true), or `limit_ms` of
// real time has passed (false).
bool wait_idle(unsigned limit_ms = 10'000);

}  // namespace computer_pool
