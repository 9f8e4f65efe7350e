/*
 * Counts running tasks and races them against one shared stop signal, with the count and the
 * signal under a single mutex. A spawned task holds a place in the count until its coroutine frame
 * is gone, and ends early when the signal fires. Stopping first closes the door to new tasks, then
 * fires the signal and waits for the count to reach zero. A separate path drives a task on the
 * calling thread with its own io_context.
 */
#include "src/computer/link/computer_tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

namespace computer_tasks {

namespace {

// The mutex guards every field. A running task that also holds a `Resting` is counted in both
// `running` and `resting`.
struct Tasks {
  std::mutex mutex;
  std::condition_variable idle;
  unsigned running = 0;
  unsigned resting = 0;
  bool stopped = false;
  // Set by `stop`: every task racing it is cancelled.
  runtime::Promise<bool> stopping;
  std::optional<runtime::SharedFuture<bool>> stop_signal;

  Tasks() { arm(); }
  void arm() {
    auto [promise, future] = runtime::shared_future<bool>();
    stopping = std::move(promise);
    stop_signal.emplace(std::move(future));
  }
};

// Never destroyed: a task ending while the process exits still finds it.
Tasks& tasks() {
  static Tasks* const instance = new Tasks;
  return *instance;
}

runtime::Task<void> guarded(runtime::Task<void> task, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
}

runtime::Task<void> stop_requested(runtime::SharedFuture<bool> signal) {
  auto waiting = signal.get();
  (void)co_await std::move(waiting);
}

}  // namespace

namespace detail {

bool enter() {
  auto& t = tasks();
  std::lock_guard lock(t.mutex);
  if (t.stopped) return false;
  ++t.running;
  return true;
}

void leave() {
  auto& t = tasks();
  std::lock_guard lock(t.mutex);
  --t.running;
  t.idle.notify_all();
}

runtime::Task<bool> until_stopped(runtime::Task<void> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<runtime::SharedFuture<bool>> signal;
  {
    auto& t = tasks();
    std::lock_guard lock(t.mutex);
    // Returning here, or leaving the block, releases the mutex before the first `co_await`, so it
    // is never held while the coroutine is suspended.
    if (t.stopped) co_return false;
    signal = t.stop_signal;
  }
  std::exception_ptr error;
  // The task's own exception is kept aside: the race would otherwise take a
  // failed task for a lost race and wait for the stop.
  auto work = guarded(std::move(task), &error);
  auto stop = stop_requested(*signal);
  // The first side to end cancels the other, and the race resumes only when both are over, so
  // `error` outlives the pointer to it. Index 0 means the task ended by itself, 1 that the stop
  // came first.
  const auto outcome = co_await (std::move(work) || std::move(stop));
  if (outcome.index() != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

// `place` counts the task until its frame goes.
runtime::Task<void> placed([[maybe_unused]] Place place, runtime::Task<void> task) {
  auto racing = until_stopped(std::move(task));
  (void)co_await std::move(racing);
}

void drive_void(runtime::Task<void> task) {
  if (runtime::on_runtime_thread()) throw std::logic_error("computer_tasks::block_on called on a runtime thread");
  boost::asio::io_context own;
  // Without the guard `run` would return as soon as the task waits for something outside this
  // io_context. The completion handler drops it.
  auto work = boost::asio::make_work_guard(own);
  std::exception_ptr error;
  boost::asio::co_spawn(own, std::move(task), [&](std::exception_ptr failed) {
    error = failed;
    work.reset();
  });
  own.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

bool spawn(runtime::Task<void> task, std::string name) {
  if (!detail::enter()) return false;
  // The `Place` takes over the count that `enter` added, so destroying the frame gives it back,
  // even if the task never ran.
  runtime::spawn(detail::placed(detail::Place(true), std::move(task)), name);
  return true;
}

void stop() {
  if (runtime::on_runtime_thread()) throw std::logic_error("computer_tasks::stop called on a runtime thread");
  auto& t = tasks();
  runtime::Promise<bool> stopping;
  {
    std::lock_guard lock(t.mutex);
    // Set before the signal fires: from here `enter` refuses, so the count can only fall.
    t.stopped = true;
    stopping = std::move(t.stopping);
  }
  stopping.set(true);
  std::unique_lock lock(t.mutex);
  t.idle.wait(lock, [&] { return t.running == 0; });
}

Resting::Resting() {
  auto& t = tasks();
  std::lock_guard lock(t.mutex);
  ++t.resting;
  t.idle.notify_all();
}

Resting::~Resting() {
  auto& t = tasks();
  std::lock_guard lock(t.mutex);
  // No notify is needed, since a smaller `resting` cannot make the condition of `wait_idle` true.
  --t.resting;
}

bool wait_idle(unsigned limit_ms) {
  auto& t = tasks();
  std::unique_lock lock(t.mutex);
  // With three running and two resting it waits; once the third ends, 2 <= 2 holds.
  return t.idle.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return t.running <= t.resting; });
}

namespace testing {
void restart() {
  auto& t = tasks();
  std::lock_guard lock(t.mutex);
  if (!t.stopped) return;
  t.stopped = false;
  // A signal that has fired stays fired, so new tasks need a new one to race.
  t.arm();
}
}  // namespace testing

}  // namespace computer_tasks
