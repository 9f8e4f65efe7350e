/*
 * Drives the coroutine runtime from ordinary threads: channels, shared values, spawned tasks, the
 * blocking pool, stop and restart, timers, the async mutex and the early-return macros. Most tests
 * start a task with launch(), act from the test thread while it waits, and collect the result
 * after a bounded wait. Time in the timer tests belongs to a manual clock, so a test first waits
 * until the sleepers are registered and then moves the clock. The log sink is shared by the
 * process, which is why the tests that capture a line install a sink and take it out again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/log.hpp"
#include "support/co_try.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "tests/harness/waits.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Task;

// Runs a task on the runtime from a plain thread, so the test can go on while it waits.
template <class T>
std::future<T> launch(Task<T> task) {
  // The async policy forces a thread of its own; a deferred call would not run until get(). The
  // lambda is mutable because block_on takes the task by move. The destructor of such a future
  // waits for its thread, so a task that never ends also holds up the test that leaves it.
  return std::async(std::launch::async, [t = std::move(task)]() mutable { return runtime::block_on(std::move(t)); });
}

template <class T>
bool finishes(std::future<T>& f) {
  // Ten seconds is the limit for a hang, not an expected duration. A test asserts this before
  // get(), which has no limit of its own.
  return f.wait_for(10s) == std::future_status::ready;
}

// ---- watch ---------------------------------------------------------------------

Task<std::pair<bool, int>> next_change(runtime::WatchReceiver<int>& rx) {
  // The receiver is held by reference, so the caller's must outlive the task. The value is read
  // after changed() has returned, also when the channel has closed.
  const bool changed = co_await rx.changed();
  co_return std::pair{changed, rx.borrow()};
}

TEST(Watch, ClosesOnlyWhenTheLastSenderIsGone) {
  auto [tx, rx] = runtime::watch<int>(0);
  // The optionals let the test end each sender's life at a chosen moment. The copy is a sender of
  // its own, so the channel has two.
  std::optional<runtime::WatchSender<int>> first(std::move(tx));
  auto second = std::make_optional(*first);

  auto waiting = launch(next_change(rx));
  first.reset();    // one sender remains: the receiver must keep waiting...
  second->send(7);  // ...and see this value rather than a close
  ASSERT_TRUE(finishes(waiting));
  EXPECT_EQ(waiting.get(), std::pair(true, 7));

  auto closing = launch(next_change(rx));
  // Nothing was sent since 7 was seen, so with the last sender gone changed() has to return false.
  second.reset();
  ASSERT_TRUE(finishes(closing));
  EXPECT_FALSE(closing.get().first);
}

TEST(Watch, ValueSentJustBeforeCloseIsStillSeenAndSkippedValuesAreNot) {
  auto [tx, rx] = runtime::watch<int>(0);
  {
    // The sender moves into the block so that it dies at the brace, before anyone has read. The
    // channel keeps the latest value: 1 is overwritten by 2, one change is reported, and the next
    // wait sees the close.
    auto sender = std::move(tx);
    sender.send(1);
    sender.send(2);
  }
  EXPECT_EQ(runtime::block_on(next_change(rx)), std::pair(true, 2));
  EXPECT_FALSE(runtime::block_on(next_change(rx)).first);
}

TEST(Watch, ReceiverCopiesKeepTheirOwnSeenVersion) {
  auto [tx, rx] = runtime::watch<int>(0);
  tx.send(1);
  // The copy starts from the same seen version as rx, with the value 1 unseen by both. Marking it
  // seen through rx must leave the copy alone, while a fresh subscriber counts the current value
  // as seen.
  auto copy = rx;
  EXPECT_EQ(rx.borrow_and_update(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_FALSE(tx.subscribe().has_changed());
}

// Takes its receiver by value, so a wait that is given up holds a copy and the test's own receiver
// keeps its state.
Task<bool> changed_once(runtime::WatchReceiver<int> rx) { co_return co_await rx.changed(); }

TEST(Watch, ManyAbandonedWaitsLeaveTheChannelWorking) {
  auto clock = std::make_shared<support::ManualClock>();
  auto [tx, rx] = runtime::watch<int>(0);
  for (int i = 0; i < 40; ++i) {
    auto waiting = launch(runtime::with_timeout(clock, 1s, changed_once(rx)));
    // The sleeper must be registered before the clock moves. A deadline worked out afterwards
    // would be a second later than the new time, and nothing would reach it.
    ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
    clock->advance(1s);
    ASSERT_TRUE(finishes(waiting));
    EXPECT_FALSE(waiting.get().has_value());
  }
  // No value was sent in the loop, so this receiver has seen no change. The send may come before
  // or after the wait begins; both orders must give true.
  auto waiting = launch(changed_once(rx));
  tx.send(1);
  ASSERT_TRUE(finishes(waiting));
  EXPECT_TRUE(waiting.get());
}

// ---- shared future ------------------------------------------------------------------

Task<std::optional<std::string>> get_value(runtime::SharedFuture<std::string> f) { co_return co_await f.get(); }

TEST(SharedFuture, EveryWaiterGetsTheValueAlsoAfterCompletion) {
  auto [promise, future] = runtime::shared_future<std::string>();
  std::vector<std::future<std::optional<std::string>>> waiters;
  // Each task gets a copy of the future, and all three must wake from the single set(), whether
  // they were already waiting by then or not.
  for (int i = 0; i < 3; ++i) waiters.push_back(launch(get_value(future)));
  promise.set("ready");
  for (auto& w : waiters) {
    ASSERT_TRUE(finishes(w));
    EXPECT_EQ(w.get(), "ready");
  }
  EXPECT_TRUE(future.ready());
  EXPECT_EQ(runtime::block_on(get_value(future)), "ready");
}

TEST(SharedFuture, DroppedPromiseEndsEveryWaitWithoutAValue) {
  auto [promise, future] = runtime::shared_future<std::string>();
  auto early = launch(get_value(future));
  { auto gone = std::move(promise); }
  // Both kinds of waiter must end with an empty value: the one that was there when the promise
  // went, and the one that asks later.
  ASSERT_TRUE(finishes(early));
  EXPECT_EQ(early.get(), std::nullopt);
  EXPECT_EQ(runtime::block_on(get_value(future)), std::nullopt);
}

// ---- one-shot ---------------------------------------------------------------------

Task<support::Result<int>> receive(runtime::OneshotReceiver<int> rx) { co_return co_await rx.recv(); }

TEST(Oneshot, DroppedSenderGivesTheReceiverAnError) {
  auto [tx, rx] = runtime::oneshot<int>();
  auto waiting = launch(receive(std::move(rx)));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(finishes(waiting));
  // The result is an error and not an exception, so the receiver's task ends in the ordinary way.
  const auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sender dropped");
}

TEST(Oneshot, DeliversToAWaitingReceiverAndTellsTheSenderWhenNobodyListens) {
  auto [tx, rx] = runtime::oneshot<int>();
  auto waiting = launch(receive(std::move(rx)));
  // The receiver lives inside the launched task, so the send counts as delivered whether recv()
  // has begun or not. In the second half the receiver is destroyed first, and the sender learns of
  // it from the false.
  EXPECT_TRUE(tx.send(42));
  ASSERT_TRUE(finishes(waiting));
  EXPECT_EQ(waiting.get(), 42);

  auto [tx2, rx2] = runtime::oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

// ---- spawn ------------------------------------------------------------------------

class CapturingSink : public support::log::Sink {
 public:
  // Owns copies of the texts, because the event passed to write() need not outlive that call while
  // the test reads the line later, from another thread.
  struct Line {
    support::log::Level level;
    std::string target, message;
    std::map<std::string, std::string> fields;
  };
  bool enabled(support::log::Level, std::string_view) const override { return true; }
  void write(const support::log::Event& e) override {
    Line line{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) {
      // Fields that hold another type than a string are left out, so looking one of those up with
      // at() would throw.
      if (const auto* s = std::get_if<std::string>(&f.value)) line.fields[f.name] = *s;
    }
    {
      // The line is built before the lock is taken, and the waiter is notified after it is
      // released, so a logging thread holds the mutex just for the append.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  // Scans every line kept so far, so a line written before the call is found at once. If several
  // match, the last one wins. After ten seconds without a match the result is empty.
  std::optional<Line> wait_for(std::string_view message) {
    std::unique_lock lock(mutex_);
    std::optional<Line> found;
    changed_.wait_for(lock, 10s, [&] {
      for (const auto& l : lines_) {
        if (l.message == message) found = l;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

// The line the runtime logs for a task that threw, read from `sink`, which is
// uninstalled afterwards.
void expect_task_failed(CapturingSink& sink, const std::string& task, const std::string& error) {
  // The sink is uninstalled before the first assertion, since ASSERT_TRUE returns on failure and
  // would leave it catching the lines of later tests. The caller still holds the sink, so the
  // reference stays good.
  const auto line = sink.wait_for("task failed");
  support::log::reset_for_tests();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, support::log::Level::error);
  EXPECT_EQ(line->target, "ridavavoviz_lib::runtime");
  EXPECT_EQ(line->fields.at("task"), task);
  EXPECT_EQ(line->fields.at("error"), error);
}

TEST(Spawn, ThrowingTaskIsLoggedAndTheRuntimeGoesOn) {
  auto sink = std::make_shared<CapturingSink>();
  support::log::reset_for_tests();
  ASSERT_TRUE(support::log::install(sink));

  runtime::spawn(
      []() -> Task<void> {
        // Puts a suspension point ahead of the throw, so that the exception does not depend on how
        // the first step of a task is run.
        co_await runtime::blocking([] { return 0; });
        throw std::runtime_error("boom");
      },
      "exploding task");

  expect_task_failed(*sink, "exploding task", "boom");

  // The exception must end its own task and nothing more: the runtime still has to run another one
  // to completion.
  EXPECT_EQ(runtime::block_on([]() -> Task<int> { co_return 5; }()), 5);
}

Task<void> lost_connection() {
  throw std::runtime_error("connection lost its way");
  // Not reached, but it makes this function a coroutine. Without it the exception would leave the
  // call itself, before there was a task to spawn.
  co_return;
}

// Writes through a pointer, so the flag has to live until the context has run the task.
Task<void> mark(bool* ran) {
  *ran = true;
  co_return;
}

// The gateway's listeners and connections run on executors of their own (a
// strand, or a connection io_context of gateway-serve): a task that throws
// there is logged the way the runtime's own are, and its context goes on.
TEST(Spawn, ThrowingTaskOnAnExecutorOfItsOwnIsLoggedTheSameWay) {
  auto sink = std::make_shared<CapturingSink>();
  support::log::reset_for_tests();
  ASSERT_TRUE(support::log::install(sink));

  // Nothing runs on this context until run() is called, so both tasks are queued by then. run()
  // executes them on the test thread and returns when no work is left. An exception that escaped
  // from the first would come out of run() and leave the flag false.
  boost::asio::io_context own;
  bool next_ran = false;
  runtime::spawn_on(own.get_executor(), lost_connection(), "edu-gateway connection");
  runtime::spawn_on(own.get_executor(), mark(&next_ran), "edu-gateway connection");
  own.run();

  expect_task_failed(*sink, "edu-gateway connection", "connection lost its way");
  EXPECT_TRUE(next_ran);
}

Task<support::Result<std::string>> receive_text(runtime::OneshotReceiver<std::string> rx) {
  co_return co_await rx.recv();
}

TEST(Spawn, CallableKeepsItsCapturesAliveForTheWholeTask) {
  auto [tx, rx] = runtime::oneshot<std::string>();
  // The gate decides when the task goes on: it cannot read its text before the send below. The
  // captures live in the lambda object and not in the coroutine frame, so spawn has to keep the
  // callable itself until the task ends.
  auto [gate_tx, gate_rx] = runtime::oneshot<int>();
  runtime::spawn(
      [text = std::string("captured"), tx = std::move(tx), gate = std::move(gate_rx)]() mutable -> Task<void> {
        co_await gate.recv();  // suspends after spawn() has returned
        tx.send(text);
      },
      "capture");
  gate_tx.send(1);
  EXPECT_EQ(runtime::block_on(receive_text(std::move(rx))), "captured");
}

// ---- blocking pool ----------------------------------------------------------------

TEST(Blocking, RunsOffTheRuntimeThreadsAndCarriesResultsAndExceptions) {
  // The question is asked inside the blocking call, so the answer is about the pool's thread and
  // not about the task that waits for it.
  const bool on_runtime = runtime::block_on(
      []() -> Task<bool> { co_return co_await runtime::blocking([] { return runtime::on_runtime_thread(); }); }());
  EXPECT_FALSE(on_runtime);
  // The exception crosses two borders with its type intact: from the pool's thread into the
  // waiting task, and from that task through block_on to the caller.
  EXPECT_THROW(runtime::block_on(
                   []() -> Task<void> { co_await runtime::blocking([] { throw std::invalid_argument("bad"); }); }()),
               std::invalid_argument);
}

// ---- stopping ----------------------------------------------------------------------

// A handler still running when the runtime is told to stop asks for the runtime
// again (as a task that posts its next step does): the stop still ends, and the
// work posted then waits, queued, for the runtime's next start.
TEST(Stop, AskingForTheRuntimeWhileItStopsLeavesItStopped) {
  std::promise<void> posted_ran;
  auto ran = posted_ran.get_future();
  std::promise<void> handler_entered;
  auto entered = handler_entered.get_future();
  boost::asio::post(runtime::executor(), [&posted_ran, &handler_entered] {
    handler_entered.set_value();
    // Fetches the io_context behind the executor, so the handler can watch for the moment it is
    // stopped. After that the handler asks for the executor once more, while the stop waits for
    // its thread.
    auto& context =
        static_cast<boost::asio::io_context&>(boost::asio::query(runtime::executor(), boost::asio::execution::context));
    while (!context.stopped()) std::this_thread::yield();  // stop() is joining this thread now
    boost::asio::post(runtime::executor(), [&posted_ran] { posted_ran.set_value(); });
  });
  // The stop must find the handler running (a handler not yet begun would
  // only run after the restart, and spin there).
  entered.wait();
  std::promise<void> stop_returned;
  auto stopped = stop_returned.get_future();
  // The stop runs on a detached thread so that the test can give up on it. Called here directly, a
  // stop that hangs would hang the test with it.
  std::thread([&stop_returned] {
    runtime::stop();
    stop_returned.set_value();
  }).detach();
  if (stopped.wait_for(20s) != std::future_status::ready) {
    std::fputs("runtime::stop() did not return: a thread it joins never saw the runtime stopped\n", stderr);
    std::_Exit(1);  // the runtime's threads cannot be ended from here
  }
  // A zero wait just looks. The inner handler has to be queued and not yet run, because the
  // context was stopped before it was posted.
  EXPECT_EQ(ran.wait_for(0s), std::future_status::timeout) << "posted while stopping, it ran before a start";
  runtime::start();
  EXPECT_EQ(ran.wait_for(20s), std::future_status::ready);
}

// ---- clock-driven timers ---------------------------------------------------------

Task<int> sleep(std::shared_ptr<support::Clock> clock, std::chrono::seconds d) {
  // The clock is passed by value and so stays alive in the coroutine for the whole sleep. The
  // number of seconds comes back so that a test can tell which sleep ended.
  co_await runtime::sleep_for(clock, d);
  co_return static_cast<int>(d.count());
}

TEST(Timers, ManualClockDrivesSleepsInDeadlineOrder) {
  auto clock = std::make_shared<support::ManualClock>();
  auto lease = launch(sleep(clock, 45s));
  auto wait = launch(sleep(clock, 5s));
  ASSERT_TRUE(runtime::await_sleepers(*clock, 2));

  // The deadlines are 5 and 45. At 5 the short sleep is due and the long one has 40 seconds left,
  // so one sleeper must remain.
  clock->advance(5s);
  ASSERT_TRUE(finishes(wait));
  EXPECT_EQ(wait.get(), 5);
  EXPECT_EQ(lease.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(runtime::await_sleepers(*clock, 1, 0ms));

  clock->advance(39s);
  // The clock now stands at 5 + 39 = 44, one second short of the deadline. Waiting until the
  // sleeper has read that time gives the next check its meaning: otherwise "not finished" might
  // just mean that it had not woken yet.
  ASSERT_TRUE(runtime::await_sleepers_past(*clock, 1, clock->now(), waits::bound()));
  EXPECT_EQ(lease.wait_for(0s), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_TRUE(finishes(lease));
  EXPECT_EQ(lease.get(), 45);
}

// A sleeper counts as past a moment once it has read the clock there and slept
// on; one whose sleep ended there, or a moment nobody has read, does not count.
TEST(Timers, SleepersPastAMomentAreThoseThatReadItAndSleptOn) {
  auto clock = std::make_shared<support::ManualClock>();
  auto longer = launch(sleep(clock, 15s));
  auto shorter = launch(sleep(clock, 10s));
  ASSERT_TRUE(runtime::await_sleepers(*clock, 2));
  clock->advance(10s);
  ASSERT_TRUE(finishes(shorter));
  // Both sleeps began at the same time, so at 10 seconds the shorter is over and the longer has 5
  // to go. One sleeper can therefore have read this moment and slept on, and asking for two must
  // fail.
  const auto at = clock->now();
  EXPECT_TRUE(runtime::await_sleepers_past(*clock, 1, at, waits::bound()));
  EXPECT_FALSE(runtime::await_sleepers_past(*clock, 2, at, 0ms)) << "the ended sleep is not counted";
  EXPECT_FALSE(runtime::await_sleepers_past(*clock, 1, at + 1s, 0ms)) << "a moment not reached yet";
  EXPECT_EQ(longer.wait_for(0s), std::future_status::timeout);
  clock->advance(5s);
  ASSERT_TRUE(finishes(longer));
  EXPECT_EQ(longer.get(), 15);
}

TEST(Timers, WithTimeoutGivesTheValueInTimeAndNothingAfterTheLimit) {
  auto clock = std::make_shared<support::ManualClock>();
  {
    auto [tx, rx] = runtime::oneshot<int>();
    auto waiting = launch(runtime::with_timeout(clock, 5s, receive(std::move(rx))));
    // The clock is not moved in this block, so the value is the one thing that can end the wait.
    ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
    tx.send(3);
    ASSERT_TRUE(finishes(waiting));
    const auto got = waiting.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 3);
  }
  {
    auto [tx, rx] = runtime::oneshot<int>();
    auto waiting = launch(runtime::with_timeout(clock, 5s, receive(std::move(rx))));
    ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
    // Moves the clock exactly to the limit: a deadline that has been reached counts as passed.
    clock->advance(5s);
    ASSERT_TRUE(finishes(waiting));
    EXPECT_FALSE(waiting.get().has_value());
    EXPECT_FALSE(tx.send(4));  // the timed-out wait let go of its receiver
  }
}

TEST(Timers, WithTimeoutPassesOnTheTasksOwnFailure) {
  auto clock = std::make_shared<support::ManualClock>();
  auto failing = []() -> Task<void> {
    co_await runtime::blocking([] {});
    throw std::runtime_error("inner");
  };
  // The clock stands still, so the limit cannot be what ends the wait. The exception has to come
  // through with_timeout, and must not turn into an empty result.
  EXPECT_THROW(runtime::block_on(runtime::with_timeout(clock, 5s, failing())), std::runtime_error);
}

// ---- mutex ----------------------------------------------------------------------------

Task<runtime::Mutex::Guard> take(runtime::Mutex& m) { co_return co_await m.lock(); }

TEST(AsyncMutex, WaiterGetsTheLockWhenItIsReleased) {
  runtime::Mutex m;
  // The guard leaves the coroutine as its result, so the lock stays held after the task that took
  // it has ended, until the guard is replaced or destroyed.
  auto held = runtime::block_on(take(m));
  auto waiting = launch(take(m));
  EXPECT_FALSE(m.try_lock().has_value());
  // Assigning an empty guard releases the lock. The waiting task then gets it, and its guard
  // travels back through the future, so try_lock fails until that guard is emptied as well.
  held = {};
  ASSERT_TRUE(finishes(waiting));
  auto guard = waiting.get();
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_FALSE(m.try_lock().has_value());
  guard = {};
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, WaiterThatGaveUpDoesNotKeepTheLock) {
  runtime::Mutex m;
  auto clock = std::make_shared<support::ManualClock>();
  auto held = runtime::block_on(take(m));
  auto giving_up = launch(runtime::with_timeout(clock, 1s, take(m)));
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  clock->advance(1s);
  ASSERT_TRUE(finishes(giving_up));
  EXPECT_FALSE(giving_up.get().has_value());
  // The release comes after the waiter has timed out. A mutex that still had it in its queue would
  // hand the lock to a task nobody runs, and the try_lock below would fail.
  held = {};
  EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace

// ---- CO_TRY: early return from a coroutine ------------------------------------

namespace co_try_test {

using runtime::Task;

// Zero passes here and is refused by positive(), which lets one input fail at the second step and
// no earlier.
Task<support::Result<int>> number(int n) {
  if (n < 0) co_return support::fail("negative " + std::to_string(n));
  co_return n;
}

Task<support::Status> positive(int n) {
  if (n <= 0) co_return support::fail("not positive");
  co_return support::ok();
}

// Each step runs only when the one before it succeeded; `reached` counts them.
Task<support::Result<int>> sum(int a, int b, int& reached) {
  // The macro declares `first` for the rest of the function, or ends the coroutine with the error
  // of number(). For a = 2, b = -4 the first two steps succeed, number(-4) fails, and `reached`
  // stays at 2.
  CO_TRY(const int first, number(a));
  ++reached;
  CO_TRY_STATUS(positive(first));
  ++reached;
  CO_TRY(const int second, number(b));
  ++reached;
  co_return first + second;
}

TEST(CoTry, GivesTheValueOrReturnsTheFirstErrorUnchanged) {
  struct Case {
    int a, b;
    support::Result<int> expected;
    int reached;
  };
  // There is one case for success and one for each place that can fail. The expected errors are
  // the exact texts of the inner tasks, so a wrapped or reworded error would not match.
  const Case cases[] = {
      {2, 3, 5, 3},
      {-1, 3, support::fail("negative -1"), 0},
      {0, 3, support::fail("not positive"), 1},
      {2, -4, support::fail("negative -4"), 2},
  };
  for (const auto& c : cases) {
    int reached = 0;
    EXPECT_EQ(runtime::block_on(sum(c.a, c.b, reached)), c.expected) << c.a << " " << c.b;
    EXPECT_EQ(reached, c.reached) << c.a << " " << c.b;
  }
}

}  // namespace co_try_test
