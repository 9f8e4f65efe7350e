// Computer Use's tasks: every task of Computer Use that touches its state runs
// through here (window sharing's requests, refresh passes, stop reports and
// picker choices, the control changes and their mirroring, the link's failure
// report), so that the exit can cancel them all and wait for them.
//
//   computer_tasks::spawn([app]() -> runtime::Task<void> { co_await refresh(app); }, "computer sharing refresh");
//
// A task awaits the helper link; what blocks on the desktop (the accessibility
// bus, the display) or on files runs on the runtime's blocking pool
// (runtime::blocking), never on a runtime thread. At exit `stop` cancels
// every task (a task inside a blocking step ends once the step is done) and
// waits for them; later spawns are refused, so after it no task of Computer
// Use runs.
#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace computer_tasks {

template <class T>
runtime::Task<T> answer(runtime::Task<T> task, std::string_view incomplete);

namespace detail {
// Counts a task in; false once the tasks have been stopped.
bool enter();
void leave();
// Holds a task's place in the count while it runs.
class Place {
 public:
  Place() = default;
  explicit Place(bool held) : held_(held) {}
  Place(Place&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (held_) leave();
  }

 private:
  bool held_ = false;
};
// Runs `task` until it ends (true) or the tasks are stopped (false; the task is
// then cancelled). The task's own exception is rethrown.
runtime::Task<bool> until_stopped(runtime::Task<void> task);

template <class T>
runtime::Task<void> store_into(runtime::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
template <class F>
runtime::Task<void> call_owned(F f) {
  co_await f();
}
runtime::Task<void> placed(Place place, runtime::Task<void> task);
// Runs `task` on an io_context of the calling thread until it ends.
void drive_void(runtime::Task<void> task);
template <class T>
T drive(runtime::Task<T> task) {
  std::optional<T> out;
  drive_void(store_into(std::move(task), &out));
  return std::move(*out);
}
}  // namespace detail

// Runs `task` detached as a task of Computer Use (logged as runtime::spawn
// logs); false once the tasks have been stopped (the task is dropped).
bool spawn(runtime::Task<void> task, std::string name);
// The same for a callable giving the task; the callable lives until it ends.
template <class F>
requires std::same_as<std::invoke_result_t<F&>, runtime::Task<void>>
bool spawn(F f, std::string name) { return spawn(detail::call_owned(std::move(f)), std::move(name)); }

// Runs `task` as a task of Computer Use and gives its value; none when it did
// not finish: the tasks were stopped (before or while it ran), or it ended
// with an exception.
template <class T>
runtime::Task<std::optional<T>> run(runtime::Task<T> task) {
  const bool entered = detail::enter();
  detail::Place place(entered);
  std::optional<T> out;
  if (!entered) co_return std::nullopt;
  try {
    auto storing = detail::store_into(std::move(task), &out);
    auto finished = detail::until_stopped(std::move(storing));
    if (!co_await std::move(finished)) out.reset();
  } catch (...) {
    out.reset();
  }
  co_return out;
}

// A command's job: `task` (giving a support::Result) as a task of Computer
// Use, or the failure `incomplete` when it did not finish.
template <class T>
runtime::Task<T> answer(runtime::Task<T> task, std::string_view incomplete) {
  auto job = run(std::move(task));  // named: a temporary awaited in place is destroyed twice by g++ 12
  auto done = co_await std::move(job);
  if (!done) co_return support::fail(std::string(incomplete));
  co_return std::move(*done);
}

// A step that blocks (the desktop's libraries, small files): on the runtime's
// blocking pool when called from a task on a runtime thread; in place when
// the task is driven by `block_on` on the caller's own thread.
template <class F>
auto blocking(F work) -> runtime::Task<std::invoke_result_t<F&>> {
  if (!runtime::on_runtime_thread()) co_return work();
  auto step = runtime::blocking(std::move(work));
  co_return co_await std::move(step);
}

// For callers off the runtime (the menu bar, the main window's close, the
// preferences' save, which run on the blocking pool): runs `task` as a task of
// Computer Use on the calling thread itself, which waits for the helper's
// replies there and runs the blocking steps in place, so that it neither
// blocks a runtime thread nor needs another thread of the blocking pool.
// The failure `incomplete` when the task did not finish. Refused on a runtime
// thread (std::logic_error).
template <class T>
T block_on(runtime::Task<T> task, std::string_view incomplete) {
  return detail::drive(answer(std::move(task), incomplete));
}

// Marks the task that holds it as waiting for time to pass (between attempts,
// between refresh passes): such a task does not keep `wait_idle` waiting.
class Resting {
 public:
  Resting();
  ~Resting();
  Resting(const Resting&) = delete;
  Resting& operator=(const Resting&) = delete;
};

// Cancels every task of Computer Use and waits until all have ended; later
// spawns are refused. Called at exit, from a thread that is not the
// runtime's; safe to call more than once.
void stop();

// Tests: blocks until every task of Computer Use has ended or rests (true),
// or `limit_ms` of real time has passed (false).
bool wait_idle(unsigned limit_ms = 10'000);

namespace testing {
// After `stop`: tasks may be spawned again.
void restart();
}  // namespace testing

}  // namespace computer_tasks
