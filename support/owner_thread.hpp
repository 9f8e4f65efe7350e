// One thread that owns a blocking library: every call into the library is
// handed to it, in order, and a caller waits for its answer with a deadline.
//
//   support::owner_thread::OwnerThread pulse("pulse-owner", clock);
//   int sources = pulse.ask<int>(deadline, -1, [&] { return count_sources(); });
//
// A caller that gives up (its deadline and a short grace have passed) answers
// the value it was given for that; the work still ends on the owner thread, and
// its answer then goes to the caller's `late` callback there, so what the answer
// holds (references, handles) is given back instead of lost. Nothing is left
// running on a thread of its own.
//
// The thread starts at the first post or ask. stop() (also the destructor) runs
// the work queued before it, in order, and joins the thread; from then on posts
// are dropped and asks answer their gave-up value at once. A stop called on the
// owner thread itself (the owner thread dropping the last reference to what owns
// it) cannot join: the thread then detaches itself and ends once the work it
// runs, and the work queued before the stop, are done.
//
// A library with an event loop of its own (a GLib main loop) runs that loop on
// the owner thread instead of the plain wait for work: give a Loop in Options.
// A library that belongs to a loop another thread runs already (the process's
// main loop) is owned by that thread instead: give a HostLoop in Options. No
// thread is started then; the work reaches that thread through the loop, and
// a stop there runs the queued work in place (see HostLoop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/clock.hpp"
#include "support/runtime.hpp"

namespace support::owner_thread {

using Deadline = support::Clock::Monotonic;

// How long a caller waits for the owner thread beyond its deadline.
inline constexpr std::chrono::seconds kGrace{1};

// An event loop that the owner thread runs in place of its plain wait for work.
class Loop {
 public:
  virtual ~Loop() = default;
  // On the owner thread: runs the loop until quit(), calling `ready` (which runs
  // the queued work) soon after every wake().
  virtual void run(const std::function<void()>& ready) = 0;
  // Any thread: work is queued.
  virtual void wake() = 0;
  // On the owner thread, from inside `ready`: run() returns once `ready` has.
  virtual void quit() = 0;
};

// A loop that another thread runs (the process's main loop), which owns the
// library in place of a thread of the owner's own. The owner thread is that
// thread from the start. The loop runs one piece of queued work per wake, in
// order, each wake behind what the loop had been posted before it, so the
// loop's own work posted while a piece runs comes before the next piece. A
// stop made there runs the work queued before it in
// place; one made on another thread waits for that thread to run it, up to
// the longest wait plus the grace, and drops what it has not reached by then
// (a loop that has ended runs nothing more), never leaving work behind that
// runs after the stop.
class HostLoop {
 public:
  virtual ~HostLoop() = default;
  // The thread that runs the loop.
  virtual std::thread::id thread() const = 0;
  // Any thread: a piece of work is queued; `ready` (which runs the next
  // piece) is to run on the loop's thread soon, after what was posted to the
  // loop before it, never in place.
  virtual void post(std::function<void()> ready) = 0;
};

struct Options {
  std::chrono::nanoseconds grace = kGrace;
  // A caller waits at most this long (plus the grace), however far its
  // deadline is; none: until its deadline.
  std::optional<std::chrono::nanoseconds> longest_wait;
  // At most one of the two: a loop of its own for the owner's thread, or the
  // loop of another thread, which is then the owner thread.
  std::shared_ptr<Loop> loop;
  std::shared_ptr<HostLoop> host;
};

namespace detail {
struct Shared;

// The answer of one ask, decided under its mutex: given to the caller, or, once
// the caller has gone, to `late`.
template <class T>
struct Reply {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  bool failed = false;     // the work threw: there is no answer
  bool abandoned = false;  // the caller gave up

  // On the owner thread: hands `answer` over; false when the caller has gone
  // (the answer is then still the caller of deliver's).
  bool deliver(T& answer) {
    std::lock_guard hold(mutex);
    if (abandoned) return false;
    value.emplace(std::move(answer));
    done.notify_all();
    return true;
  }
  void fail() {
    std::lock_guard hold(mutex);
    failed = true;
    done.notify_all();
  }
  // The caller: the answer when there is one, else marks the reply abandoned.
  std::optional<T> take_or_abandon() {
    std::lock_guard hold(mutex);
    if (value) return std::move(value);
    abandoned = true;
    return std::nullopt;
  }
};

// Runs the work of an ask on the owner thread and hands its answer over.
template <class T>
void answer(const std::shared_ptr<Reply<T>>& reply, const support::Clock& clock, Deadline deadline,
            const std::function<T()>& work, const std::function<void(T&)>& late) {
  if (clock.now() >= deadline) {
    reply->fail();
    return;
  }
  std::optional<T> value;
  try {
    value.emplace(work());
  } catch (...) {
    reply->fail();
    throw;
  }
  if (!reply->deliver(*value) && late) late(*value);
}
}  // namespace detail

class OwnerThread {
 public:
  // A thread named `name` (its pthread name: the first 15 bytes) that starts at
  // the first post or ask; `clock` times the deadlines.
  OwnerThread(std::string name, std::shared_ptr<support::Clock> clock);
  OwnerThread(std::string name, std::shared_ptr<support::Clock> clock, Options options);
  ~OwnerThread();  // stops and joins
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;

  // Runs `work` on the thread unless `deadline` has passed there or here; waits
  // for its answer until the deadline plus the grace; answers `gave_up`
  // otherwise (also when the work throws, or after stop). An answer that comes
  // after the caller gave up goes to `late` (to give back what it holds), on the
  // owner thread. Called on the owner thread itself, it runs `work` inline.
  template <class T>
  T ask(Deadline deadline, T gave_up, std::function<T()> work, std::function<void(T&)> late = {}) {
    if (clock_->now() >= deadline) return gave_up;
    if (on_thread()) return work();
    auto reply = std::make_shared<detail::Reply<T>>();
    const bool queued = enqueue([reply, clock = clock_, deadline, work = std::move(work), late = std::move(late)] {
      detail::answer<T>(reply, *clock, deadline, work, late);
    });
    if (!queued) return gave_up;
    {
      std::unique_lock hold(reply->mutex);
      runtime::wait_on(*clock_, wait_until(deadline), [&](std::chrono::nanoseconds left) {
        return reply->done.wait_for(hold, left, [&] { return reply->value.has_value() || reply->failed; });
      });
    }
    auto value = reply->take_or_abandon();
    return value ? std::move(*value) : std::move(gave_up);
  }

  // The same, awaited on the runtime: the task waits for a one-shot that the
  // owner thread answers, within a time limit on the clock, and never blocks a
  // runtime thread.
  template <class T>
  runtime::Task<T> ask_async(Deadline deadline, T gave_up, std::function<T()> work, std::function<void(T&)> late = {}) {
    if (clock_->now() >= deadline) co_return gave_up;
    if (on_thread()) co_return work();
    auto reply = std::make_shared<detail::Reply<T>>();
    auto channel = runtime::oneshot<bool>();
    auto signal = std::make_shared<runtime::OneshotSender<bool>>(std::move(channel.first));
    // A task cancelled while it waits still hands a late answer to `late`.
    struct Abandon {
      OwnerThread* owner;
      std::shared_ptr<detail::Reply<T>> reply;
      std::function<void(T&)> late;
      bool armed = true;
      ~Abandon() {
        if (!armed) return;
        auto value = reply->take_or_abandon();
        if (!value || !late) return;
        auto kept = std::make_shared<T>(std::move(*value));
        owner->post([late = std::move(late), kept] { late(*kept); });
      }
    };
    const bool queued = enqueue([reply, signal, clock = clock_, deadline, work = std::move(work), late]() mutable {
      // The receiver hears the end of the work, answered or not.
      struct Signal {
        std::shared_ptr<runtime::OneshotSender<bool>> to;
        ~Signal() { to->send(true); }
      } ended{std::move(signal)};
      detail::answer<T>(reply, *clock, deadline, work, late);
    });
    if (!queued) co_return gave_up;
    Abandon abandon{this, reply, std::move(late)};
    const auto limit = wait_until(deadline) - clock_->now();
    auto heard = channel.second.recv();
    auto timed = runtime::with_timeout(clock_, limit, std::move(heard));
    co_await std::move(timed);
    abandon.armed = false;  // not cancelled: the answer is taken below, or goes to `late` on the thread
    auto value = reply->take_or_abandon();
    co_return value ? std::move(*value) : std::move(gave_up);
  }

  // Queues `work` to run on the thread, after what was queued before it.
  // Dropped after stop.
  void post(std::function<void()> work);
  // True on the owner thread.
  bool on_thread() const;
  // True once the thread has been started (also after it ended); with a
  // HostLoop, from the start.
  bool started() const;
  // True once stop() has begun: posts are dropped from then on.
  bool stopping() const;
  // Runs the work queued so far, then ends and joins the thread (see above).
  void stop();

 private:
  bool enqueue(std::function<void()> work);
  void stop_hosted(bool here);
  Deadline wait_until(Deadline deadline) const;

  std::shared_ptr<support::Clock> clock_;
  Options options_;
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace support::owner_thread
