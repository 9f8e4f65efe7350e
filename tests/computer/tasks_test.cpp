// Computer Use's tasks: the calls off the runtime that wait for one of them
// (the menu bar's, the main window's close, the preferences' save, all on the
// blocking pool), and the exit's stop that cancels them and waits for them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/computer/link/computer_tasks.hpp"
#include "support/runtime.hpp"
#include "tests/harness/waits.hpp"

namespace {

// A gate that blocked threads wait at until it opens.
class TasksLatch {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A task with one blocking step that answers the thread it ran on.
runtime::Task<support::Result<std::thread::id>> step_thread() {
  auto step = computer_tasks::blocking([] { return std::this_thread::get_id(); });
  co_return co_await std::move(step);
}

class ComputerTasks : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(computer_tasks::wait_idle());
    computer_tasks::testing::restart();
  }
};

// Every thread of the blocking pool waits for a Computer Use task at once, as
// the menu bar, the close and the preferences' save may: each task's blocking
// step runs on the thread that waits for it, so none needs a free thread of
// the pool and none blocks a runtime thread.
TEST_F(ComputerTasks, EveryBlockingPoolThreadMayWaitForATaskAtOnce) {
  std::mutex mutex;
  std::vector<bool> in_place;
  std::atomic<unsigned> waiting{0};
  TasksLatch all_waiting;
  auto callers = [&]() -> runtime::Task<void> {
    std::vector<runtime::Task<void>> jobs;
    for (unsigned i = 0; i < runtime::kBlockingThreads; ++i) {
      auto job = runtime::blocking([&] {
        // Hold this thread until every thread of the pool is taken.
        if (++waiting == runtime::kBlockingThreads) all_waiting.open();
        all_waiting.wait();
        const auto ran = computer_tasks::block_on(step_thread(), "did not complete");
        std::lock_guard lock(mutex);
        in_place.push_back(ran && *ran == std::this_thread::get_id());
      });
      runtime::spawn(std::move(job), "computer tasks caller");
    }
    co_return;
  };
  runtime::block_on(callers());
  ASSERT_TRUE(waits::until([&] {
    std::lock_guard lock(mutex);
    return in_place.size() == runtime::kBlockingThreads;
  })) << "a caller never got its answer";
  std::lock_guard lock(mutex);
  EXPECT_EQ(in_place, std::vector<bool>(runtime::kBlockingThreads, true));
}

TEST_F(ComputerTasks, ARuntimeThreadNeverWaitsForATask) {
  const auto on_runtime = []() -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> refusals;
    try {
      (void)computer_tasks::block_on(step_thread(), "did not complete");
      refusals.push_back("waited for a task");
    } catch (const std::logic_error& refused) {
      refusals.push_back(refused.what());
    }
    try {
      computer_tasks::stop();
      refusals.push_back("waited for the stop");
    } catch (const std::logic_error& refused) {
      refusals.push_back(refused.what());
    }
    co_return refusals;
  };
  EXPECT_EQ(runtime::block_on(on_runtime()),
            (std::vector<std::string>{"computer_tasks::block_on called on a runtime thread",
                                      "computer_tasks::stop called on a runtime thread"}));
}

// The stop cancels a task that waits (for a reply that never comes), waits for
// a task inside a blocking step until that step is done, and refuses every
// later task: spawned, awaited, or waited for off the runtime.
TEST_F(ComputerTasks, TheStopCancelsWaitsForTheStepUnderWayAndRefusesLaterTasks) {
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  auto [never, reply] = runtime::oneshot<int>();
  // The stop must find this task already running: one it refuses before it
  // starts never runs at all.
  TasksLatch waiting_started;
  ASSERT_TRUE(computer_tasks::spawn(
      [&, reply = std::move(reply)]() mutable -> runtime::Task<void> {
        try {
          auto waiting = reply.recv();
          waiting_started.open();
          (void)co_await std::move(waiting);
          note("the reply came");
        } catch (...) {
          note("waiting task cancelled");
          throw;
        }
      },
      "waiting"));
  TasksLatch step_started;
  TasksLatch finish_step;
  ASSERT_TRUE(computer_tasks::spawn(
      [&]() -> runtime::Task<void> {
        auto step = computer_tasks::blocking([&] {
          step_started.open();
          finish_step.wait();
          note("blocking step done");
        });
        co_await std::move(step);
      },
      "stepping"));
  step_started.wait();
  waiting_started.wait();
  std::thread stopping([&] {
    computer_tasks::stop();
    note("stopped");
  });
  // Not an assertion: the step is let go and the stopping thread joined either way.
  EXPECT_TRUE(waits::until([&] {
    std::lock_guard lock(mutex);
    return !order.empty();
  }));
  finish_step.open();
  stopping.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiting task cancelled", "blocking step done", "stopped"}));

  EXPECT_FALSE(computer_tasks::spawn([]() -> runtime::Task<void> { co_return; }, "late"));
  const auto answered = []() -> runtime::Task<support::Result<int>> { co_return 7; };
  EXPECT_EQ(runtime::block_on(computer_tasks::answer(answered(), "did not complete")),
            support::Result<int>(support::fail("did not complete")));
  EXPECT_EQ(computer_tasks::block_on(answered(), "did not complete"),
            support::Result<int>(support::fail("did not complete")));
  (void)never;
}

}  // namespace
