/*
 * Drives OwnerThread through deadlines, late answers, ordering and stop, with its work run on its
 * own thread, inside a loop handed to it, or on a host loop that the test turns by hand. Time
 * comes from a ManualClock that the tests advance, while real thread progress is awaited by
 * polling. The usual path holds the work with a Gate, asks from a std::async thread, waits until
 * the asker sleeps on the clock, advances it and then opens the gate. That order matters: a clock
 * advanced too early would test another case or push the deadline along with it.
 */
#include "support/owner_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"
#include "tests/harness/waits.hpp"

namespace {

using namespace std::chrono_literals;
using support::owner_thread::OwnerThread;

// Holds the owner thread inside one piece of work until opened.
struct Gate {
  std::promise<void> opened;
  // Taken from the promise once, when the gate is made, since get_future may be called only once;
  // every hold() then copies this shared future, so one gate can hold several pieces.
  std::shared_future<void> wait = opened.get_future().share();
  // Set on the owner thread and polled by the test, hence atomic. It tells that the work has
  // begun, which a post alone does not.
  std::atomic<bool> entered{false};
  // The work keeps its own hold on the opening: a test may end (and its gate
  // go) while the owner thread is still waking from the wait.
  std::function<void()> hold() {
    return [this, opening = wait] {
      entered = true;
      opening.wait();
    };
  }
  // May be called once per gate: a second set_value on the same promise throws.
  void open() { opened.set_value(); }
};

// Polls with a zero wait instead of blocking in get(), so an answer that does not come fails the
// assertion at the call.
template <class T>
bool ready(std::future<T>& answer) {
  return waits::until([&] { return answer.wait_for(0s) == std::future_status::ready; });
}

struct DeadlineCase {
  const char* name;
  // How far the clock moves past the deadline while the thread is held up.
  std::chrono::nanoseconds past;
};

class OwnerThreadDeadline : public testing::TestWithParam<DeadlineCase> {};

// Whether the caller gave up (past the grace) or still waits (within it), work
// whose deadline passed before the thread reached it never runs, and the caller
// answers its gave-up value.
TEST_P(OwnerThreadDeadline, WorkReachedAfterItsDeadlineNeverRuns) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  Gate gate;
  // This post occupies the thread, so the ask below stays queued behind it until the gate opens.
  owner.post(gate.hold());
  ASSERT_TRUE(waits::until([&] { return gate.entered.load(); }));

  std::atomic<bool> ran{false};
  const auto deadline = clock->now() + 1s;
  auto answer = std::async(std::launch::async, [&] {
    return owner.ask<int>(deadline, -1, [&] {
      ran = true;
      return 7;
    });
  });
  // Without this wait the clock could pass the deadline before ask is even called. That also
  // answers -1, but by the early refusal, and the queued work would go untested.
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  clock->advance(1s + GetParam().past);
  gate.open();
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), -1);

  // A barrier: it is queued behind the asked work, so once it has run the thread has already come
  // to that work and skipped it. Checking ran right after the answer could be too early.
  std::promise<void> after;
  owner.post([&] { after.set_value(); });
  after.get_future().wait();
  EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnerThreadDeadline,
                         testing::Values(DeadlineCase{"CallerStillWaiting", 100ms},
                                         DeadlineCase{"CallerGaveUp", support::owner_thread::kGrace + 1s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OwnerThread, DeadlinePassedHereAsksNothingOfTheThread) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  // A deadline equal to the present already counts as passed.
  const auto deadline = clock->now();
  EXPECT_EQ(owner.ask<int>(deadline, -1, [] { return 7; }), -1);
  // The thread starts with the first work it is given, and a refused ask gives it none.
  EXPECT_FALSE(owner.started());
}

TEST(OwnerThread, AnswerInTimeGoesToTheCallerAndNeverToLate) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  std::atomic<bool> late{false};
  EXPECT_EQ(owner.ask<std::string>(
                clock->now() + 1s, "gave up", [] { return std::string("answer"); }, [&](std::string&) { late = true; }),
            "answer");
  // The barrier gives a wrongly queued late call the time to run before the flag is read.
  std::promise<void> after;
  owner.post([&] { after.set_value(); });
  after.get_future().wait();
  EXPECT_FALSE(late);
}

TEST(OwnerThread, AnswerAfterTheCallerGaveUpGoesToLateOnTheOwnerThread) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  Gate gate;
  std::promise<std::pair<std::string, bool>> late;
  auto answer = std::async(std::launch::async, [&] {
    return owner.ask<std::string>(
        clock->now() + 1s, "gave up",
        [&] {
          // The gate is held inside the asked work itself, not by a post ahead of it: work that
          // has begun before its deadline runs to its end, and its value then needs somewhere to
          // go.
          gate.hold()();
          return std::string("held");
        },
        [&](std::string& value) {
          // Records the value together with the thread it arrived on, as late must run on the
          // owner thread and not on the asker's.
          late.set_value({value, owner.on_thread()});
        });
  });
  // The work must have begun before the clock moves. Reached after the deadline it would be
  // skipped, and late would have no value to receive.
  ASSERT_TRUE(waits::until([&] { return gate.entered.load(); }));
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  // The deadline plus exactly the grace is enough for the caller to give up; the gate is still
  // closed, so the answer cannot come from the work.
  clock->advance(1s + support::owner_thread::kGrace);
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), "gave up");
  gate.open();
  // The future may be taken after the value was set, because the promise keeps it.
  auto handed_back = late.get_future();
  ASSERT_TRUE(ready(handed_back));
  EXPECT_EQ(handed_back.get(), std::pair(std::string("held"), true));
}

TEST(OwnerThread, LongestWaitBoundsAFarDeadline) {
  auto clock = std::make_shared<support::ManualClock>();
  support::owner_thread::Options options;
  // Caps the wait of an ask whatever its deadline: with 60s asked for and 2s here, the caller
  // gives up at 2s plus the grace.
  options.longest_wait = 2s;
  OwnerThread owner("owner-test", clock, options);
  Gate gate;
  auto answer = std::async(std::launch::async, [&] {
    return owner.ask<int>(clock->now() + 60s, -1, [&] {
      gate.hold()();
      return 7;
    });
  });
  ASSERT_TRUE(waits::until([&] { return gate.entered.load(); }));
  // The asking thread computes its deadline from the clock, so advancing before it sleeps would
  // move that deadline too and leave the ask waiting.
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  clock->advance(2s + support::owner_thread::kGrace);
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), -1);
  gate.open();
}

TEST(OwnerThread, PostsAndAsksRunInTheOrderGiven) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  std::vector<int> seen;  // touched on the owner thread only
  for (int i = 0; i < 50; ++i) owner.post([&seen, i] { seen.push_back(i); });
  // The ask returns a copy of seen made on the owner thread, so the test thread does not touch the
  // vector while posts may still change it. The first copy holds 0 to 49, the second also the 50
  // posted in between.
  const auto first = owner.ask<std::vector<int>>(clock->now() + 1s, {}, [&] { return seen; });
  owner.post([&seen] { seen.push_back(50); });
  const auto second = owner.ask<std::vector<int>>(clock->now() + 1s, {}, [&] { return seen; });
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(first, expected);
  expected.push_back(50);
  EXPECT_EQ(second, expected);
}

TEST(OwnerThread, StopRunsTheQueuedWorkThenRefusesMore) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  Gate gate;
  std::vector<std::string> seen;
  owner.post(gate.hold());
  owner.post([&] { seen.emplace_back("queued first"); });
  owner.post([&] { seen.emplace_back("queued second"); });
  ASSERT_TRUE(waits::until([&] { return gate.entered.load(); }));

  // stop() waits for the queued work, which the gate holds up, so it needs a thread other than the
  // one that opens the gate.
  auto stopped = std::async(std::launch::async, [&] { owner.stop(); });
  // Only once stopping() is true are the next post and ask sure to come after the stop began;
  // before that they could be accepted.
  ASSERT_TRUE(waits::until([&] { return owner.stopping(); }));
  owner.post([&] { seen.emplace_back("posted during stop"); });
  // The clock stands still and the gate is closed, so -1 can come only from a refusal, not from a
  // timeout or from the work.
  EXPECT_EQ(owner.ask<int>(clock->now() + 1s, -1, [] { return 7; }), -1);
  gate.open();
  ASSERT_TRUE(ready(stopped));
  owner.post([&] { seen.emplace_back("posted after stop"); });
  // Reading seen without a lock is fine here: the stop has finished, so the owner thread writes to
  // it no more.
  EXPECT_EQ(seen, (std::vector<std::string>{"queued first", "queued second"}));
}

TEST(OwnerThread, AskFromTheThreadItselfRunsInline) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  std::promise<int> inner;
  // Queued instead of run inline, the inner ask would wait for the very thread it blocks, and with
  // the clock standing still it would not time out either.
  owner.post([&] { inner.set_value(owner.ask<int>(clock->now() + 1s, -1, [] { return 7; })); });
  auto answer = inner.get_future();
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), 7);
}

TEST(OwnerThread, WorkThatThrowsAnswersGaveUpAndTheThreadGoesOn) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit an ask for an int.
  EXPECT_EQ(owner.ask<int>(clock->now() + 1s, -1, []() -> int { throw std::runtime_error("broken"); }), -1);
  // A post has no caller to answer, so its exception must end on the owner thread; the ask after
  // it shows that the thread still takes work.
  owner.post([] { throw std::runtime_error("broken too"); });
  EXPECT_EQ(owner.ask<int>(clock->now() + 1s, -1, [] { return 7; }), 7);
}

TEST(OwnerThread, DroppedOnItsOwnThreadEndsWithoutJoiningItself) {
  auto clock = std::make_shared<support::ManualClock>();
  auto owner = std::make_shared<OwnerThread>("owner-test", clock);
  std::promise<void> dropped;
  // The shared pointer is moved into the lambda, which leaves owner empty, so the test keeps a
  // plain pointer to post through.
  auto* raw = owner.get();
  raw->post([last = std::move(owner), &dropped]() mutable {
    // Drops the lambda's reference while the owner thread is running it. The promise is set only
    // after reset() returns, so a destructor that waited for its own thread would show as a future
    // that does not become ready.
    last.reset();
    dropped.set_value();
  });
  auto done = dropped.get_future();
  ASSERT_TRUE(ready(done));
}

TEST(OwnerThread, AskAsyncAnswersOnTheRuntime) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  EXPECT_EQ(runtime::block_on(owner.ask_async<int>(clock->now() + 1s, -1, [] { return 7; })), 7);
  // The same rule as for ask: a deadline equal to now is already passed and gives the gave-up
  // value.
  EXPECT_EQ(runtime::block_on(owner.ask_async<int>(clock->now(), -1, [] { return 7; })), -1);
}

TEST(OwnerThread, AskAsyncGivesALateAnswerToLate) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  Gate gate;
  std::promise<int> late;
  // block_on holds its thread until the task ends, so it runs beside the test, which has to
  // advance the clock meanwhile.
  auto answer = std::async(std::launch::async, [&] {
    return runtime::block_on(owner.ask_async<int>(
        clock->now() + 1s, -1,
        [&] {
          gate.hold()();
          return 7;
        },
        [&](int& value) { late.set_value(value); }));
  });
  ASSERT_TRUE(waits::until([&] { return gate.entered.load(); }));
  ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
  clock->advance(1s + support::owner_thread::kGrace);
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), -1);
  gate.open();
  auto handed_back = late.get_future();
  ASSERT_TRUE(ready(handed_back));
  EXPECT_EQ(handed_back.get(), 7);
}

// The clock and both functions are taken by value and so live in the coroutine's frame across the
// suspension. The owner is only referred to and must outlive the task.
runtime::Task<bool> ask_within(std::shared_ptr<support::ManualClock> clock, OwnerThread& owner,
                               std::function<int()> work, std::function<void(int&)> late) {
  auto asked = owner.ask_async<int>(clock->now() + 60s, -1, std::move(work), std::move(late));
  auto timed = runtime::with_timeout(clock, 1s, std::move(asked));
  auto answer = co_await std::move(timed);
  // Tells the two endings apart: an ask that gave up by itself would yield -1, which is still a
  // value, while no value means that the timeout ended the wait.
  co_return answer.has_value();
}

TEST(OwnerThread, AskAsyncCancelledWhileWaitingGivesTheAnswerToLate) {
  auto clock = std::make_shared<support::ManualClock>();
  OwnerThread owner("owner-test", clock);
  Gate gate;
  std::promise<int> late;
  auto answered = std::async(std::launch::async, [&] {
    return runtime::block_on(ask_within(
        clock, owner,
        [&] {
          gate.hold()();
          return 7;
        },
        [&](int& value) { late.set_value(value); }));
  });
  ASSERT_TRUE(waits::until([&] { return gate.entered.load(); }));
  // Two sleepers, the ask with its far deadline and the timeout around it. Both must be on the
  // clock before it moves.
  ASSERT_TRUE(runtime::await_sleepers(*clock, 2));
  // Reaches the one-second timeout but not the ask's own 60s, so the ask ends by being cancelled.
  clock->advance(1s);
  ASSERT_TRUE(ready(answered));
  EXPECT_FALSE(answered.get());
  gate.open();
  auto handed_back = late.get_future();
  ASSERT_TRUE(ready(handed_back));
  EXPECT_EQ(handed_back.get(), 7);
}

// A loop of a library's own runs on the owner thread and is handed the work.
class CountingLoop final : public support::owner_thread::Loop {
 public:
  void run(const std::function<void()>& ready) override {
    std::unique_lock hold(mutex_);
    ++runs_;
    while (!quit_) {
      changed_.wait(hold, [&] { return woken_ || quit_; });
      if (quit_) break;
      // Cleared before ready() and not after it: a wake that arrives while the work runs sets it
      // again and brings another turn, where clearing it later would lose that wake.
      woken_ = false;
      // wake() takes the same mutex, so holding it during ready() would block every thread that
      // wakes the loop and deadlock work that wakes it itself.
      hold.unlock();
      ready();
      hold.lock();
    }
  }
  void wake() override {
    std::lock_guard hold(mutex_);
    woken_ = true;
    changed_.notify_all();
  }
  // Needs no notify: the loop is not waiting then, and run() tests the flag on this same thread as
  // soon as ready() returns.
  void quit() override { quit_ = true; }  // on the loop's thread, inside ready
  int runs() {
    std::lock_guard hold(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  bool quit_ = false;
  int runs_ = 0;
};

TEST(OwnerThread, ALoopOfItsOwnRunsTheWorkAndEndsAtStop) {
  auto clock = std::make_shared<support::ManualClock>();
  auto loop = std::make_shared<CountingLoop>();
  support::owner_thread::Options options;
  options.loop = loop;
  OwnerThread owner("owner-test", clock, options);
  std::vector<int> seen;
  owner.post([&] { seen.push_back(1); });
  // Answers 1 because the first post ran before the ask; the second piece is posted only
  // afterwards and must be finished by stop().
  EXPECT_EQ(owner.ask<int>(clock->now() + 1s, -1, [&] { return static_cast<int>(seen.size()); }), 1);
  owner.post([&] { seen.push_back(2); });
  owner.stop();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop->runs(), 1);
}

}  // namespace

namespace {

// A loop that the test's own thread runs by hand: what is posted to it waits
// until the test runs it.
class HandRunLoop final : public support::owner_thread::HostLoop {
 public:
  std::thread::id thread() const override { return thread_; }
  void post(std::function<void()> ready) override {
    std::lock_guard hold(mutex_);
    posted_.push_back(std::move(ready));
  }
  std::size_t posted() {
    std::lock_guard hold(mutex_);
    return posted_.size();
  }
  // On the loop's thread: runs what was posted so far.
  void run_posted() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard hold(mutex_);
      // Takes the whole list out under the lock and runs it without one, so a piece may post again
      // or call run_posted() itself. What is posted meanwhile goes to the emptied list and waits
      // for the next call.
      now.swap(posted_);
    }
    for (auto& ready : now) ready();
  }

 private:
  std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
};

// The order of the members matters: the owner's initialiser reads clock and loop, so both must
// come before it, and they are destroyed after it.
struct Hosted {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<HandRunLoop> loop = std::make_shared<HandRunLoop>();
  OwnerThread owner{"owner-test", clock, [this] {
                      support::owner_thread::Options options;
                      options.longest_wait = 2s;
                      options.host = loop;
                      return options;
                    }()};
};

TEST(OwnerThreadOnAHostLoop, TheLoopsThreadRunsTheWorkAndAsksThereRunInPlace) {
  Hosted hosted;
  auto& owner = hosted.owner;
  EXPECT_TRUE(owner.started());
  EXPECT_TRUE(owner.on_thread());
  EXPECT_EQ(owner.ask<int>(hosted.clock->now() + 1s, -1, [] { return 7; }), 7);
  // An ask on the loop's own thread runs directly and leaves nothing with the loop.
  EXPECT_EQ(hosted.loop->posted(), 0u);

  // Work posted here waits for the loop, also on the loop's own thread.
  bool posted_ran = false;
  owner.post([&] { posted_ran = true; });
  EXPECT_FALSE(posted_ran);

  // Another thread's ask is answered once the loop runs, on the loop's thread.
  const auto here = std::this_thread::get_id();
  auto answer = std::async(std::launch::async, [&] {
    return owner.ask<bool>(hosted.clock->now() + 1s, false, [&] { return std::this_thread::get_id() == here; });
  });
  // Two entries: one from the post above and one from the ask on the other thread. Running the
  // loop earlier could miss the ask, which would then wait on a clock that does not move.
  ASSERT_TRUE(waits::until([&] { return hosted.loop->posted() == 2; }));
  EXPECT_FALSE(std::async(std::launch::async, [&] { return owner.on_thread(); }).get());
  hosted.loop->run_posted();
  EXPECT_TRUE(posted_ran);
  ASSERT_TRUE(ready(answer));
  EXPECT_TRUE(answer.get());

  // An ask the loop does not reach in time answers its gave-up value, and its
  // work, reached late, never runs.
  bool late_ran = false;
  auto given_up = std::async(std::launch::async, [&] {
    return owner.ask<int>(hosted.clock->now() + 1s, -1, [&] {
      late_ran = true;
      return 7;
    });
  });
  ASSERT_TRUE(runtime::await_sleepers(*hosted.clock, 1));
  hosted.clock->advance(1s + support::owner_thread::kGrace);
  ASSERT_TRUE(ready(given_up));
  EXPECT_EQ(given_up.get(), -1);
  // The entry of the given-up ask is still with the loop. Running it reaches the work after its
  // deadline, which must skip it.
  hosted.loop->run_posted();
  EXPECT_FALSE(late_ran);
}

// Each wake of the loop runs one piece: the loop's own work posted between two
// pieces runs between them, and a piece that runs the loop inside itself (a
// nested loop) runs none of the queued work there, which follows it in order.
TEST(OwnerThreadOnAHostLoop, TheLoopsOwnWorkRunsBetweenTwoPieces) {
  Hosted hosted;
  std::vector<std::string> seen;
  std::async(std::launch::async, [&] {
    hosted.owner.post([&] {
      seen.emplace_back("first");
      hosted.owner.post([&] { seen.emplace_back("posted by the first"); });
      // The nested turn takes whatever the first piece has just posted to the loop, yet the piece
      // queued by it must not run inside the one still going.
      hosted.loop->run_posted();
      seen.emplace_back("first, after its nested loop");
    });
    hosted.loop->post([&] { seen.emplace_back("the loop's own"); });
    hosted.owner.post([&] { seen.emplace_back("second"); });
    hosted.owner.post([&] { seen.emplace_back("third"); });
  }).get();
  // The nested turn may have used up a wake without running its work, so one pass need not reach
  // everything. The limit of four keeps a loop that is posted to again and again from hanging the
  // test.
  for (int turn = 0; turn < 4 && hosted.loop->posted() > 0; ++turn) hosted.loop->run_posted();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "first, after its nested loop", "the loop's own", "second",
                                            "third", "posted by the first"}));
}

TEST(OwnerThreadOnAHostLoop, AStopOnTheLoopsThreadRunsTheQueuedWorkInPlace) {
  Hosted hosted;
  std::vector<std::string> seen;
  std::async(std::launch::async, [&] {
    hosted.owner.post([&] { seen.emplace_back("first"); });
    hosted.owner.post([&] { seen.emplace_back("second"); });
  }).get();
  // The loop has ended: nothing it was posted runs any more.
  hosted.owner.stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  hosted.owner.post([&] { seen.emplace_back("after the stop"); });
  // Entries left with the loop from before the stop find nothing to run, and the post made after
  // the stop was refused.
  hosted.loop->run_posted();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

// A stop from another thread leaves no work to run after it: what the loop
// runs within the longest wait and the grace is done, the rest dropped.
TEST(OwnerThreadOnAHostLoop, AStopFromAnotherThreadWaitsForTheLoopThenDropsWhatItDidNotReach) {
  for (const bool loop_runs : {true, false}) {
    SCOPED_TRACE(loop_runs ? "the loop runs" : "the loop has ended");
    Hosted hosted;
    std::atomic<int> ran{0};
    hosted.owner.post([&] { ++ran; });
    auto stopped = std::async(std::launch::async, [&] { hosted.owner.stop(); });
    ASSERT_TRUE(waits::until([&] { return hosted.owner.stopping(); }));
    // The stop waits on the manual clock, so it has to be asleep there before the test either runs
    // the loop or moves the time.
    ASSERT_TRUE(runtime::await_sleepers(*hosted.clock, 1));
    if (loop_runs) {
      hosted.loop->run_posted();
    } else {
      EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
      // The 2s are the longest wait set in Hosted; together with the grace they end the stop
      // although the loop did not run.
      hosted.clock->advance(2s + support::owner_thread::kGrace);
    }
    ASSERT_TRUE(ready(stopped));
    // In the ended case the posted entry is run only now, after the stop returned, and must no
    // longer reach the dropped work: ran stays 0. In the other case it stays 1.
    hosted.loop->run_posted();
    EXPECT_EQ(ran.load(), loop_runs ? 1 : 0);
  }
}

}  // namespace
