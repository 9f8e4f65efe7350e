// The shared asynchronous runtime: one io_context run by a few threads, a pool
// for blocking work, and the small primitives that tasks share.
//
//   runtime::spawn([state]() -> runtime::Task<void> {
//     auto text = co_await runtime::blocking([&] { return read_file(path); });
//     co_await runtime::sleep_for(clock, std::chrono::seconds(5));
//   }, "refresh");
//
// Every task runs on its own strand of the runtime, so one task never runs on
// two threads at once. Waits are cancellable: a task may race any of them
// against a timer with `with_timeout`.
//
// Passing a lambda that captures to `spawn` (rather than calling it first) keeps
// its captures alive for as long as the task runs.
//
// g++ 12 destroys the temporaries of a co_await expression twice when the awaited
// task ends with an exception (cancellation included). Keep class-type
// temporaries out of co_await expressions: build them as named locals first
// (`auto work = make_task(...); co_await std::move(work);`). Arguments passed
// straight into a by-value parameter are not affected.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/clock.hpp"
#include "support/result.hpp"

namespace runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The threads that run tasks, and the threads of the blocking pool.
inline constexpr unsigned kThreads = 3;
inline constexpr unsigned kBlockingThreads = 4;

// Starts the runtime if it is not running (it also starts on first use).
void start();
// Stops the runtime and its blocking pool and joins their threads; queued work
// stays queued and runs when the runtime starts again. For tests and the very
// end of the process.
void stop();
// A new strand of the runtime: work started on it runs one step at a time.
boost::asio::any_io_executor executor();
// True on a thread of the runtime.
bool on_runtime_thread();

namespace detail {
// Wakes one suspended task; answers false when that task was cancelled or woken
// already, so that whoever hands over a resource passes it to the next waiter.
class Resume {
 public:
  Resume() = default;
  Resume(std::function<bool()> wake, std::function<bool()> pending)
      : wake_(std::move(wake)), pending_(std::move(pending)) {}
  bool operator()() const { return wake_ && wake_(); }
  // Still waiting (neither woken nor cancelled).
  bool pending() const { return pending_ && pending_(); }

 private:
  std::function<bool()> wake_;
  std::function<bool()> pending_;
};
using Arm = std::function<void(Resume)>;
// Suspends the calling task and hands `arm` its Resume, synchronously; arm
// registers it (or calls it at once when there is nothing to wait for). The
// task continues on its own executor. Cancellation ends the wait with
// boost::system::system_error(operation_aborted).
Task<void> suspend(const Arm& arm);
Task<void> run_blocking(const std::function<void()>& work);
void block_on_void(Task<void> task);
Task<bool> within(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds limit, Task<void> task);

template <class F>
Task<void> call_owned(F f) {
  co_await f();
}
template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// The text of an exception: its what(), or "unknown exception".
std::string describe(std::exception_ptr error);

// Runs `task` detached on `executor` (a strand, or an io_context of the caller's
// own). An exception that leaves it is caught and logged (target
// "ridavavoviz_lib::runtime", message "task failed", fields "task" = name and
// "error") instead of ending the process. Every detached task goes through here.
void spawn_on(boost::asio::any_io_executor executor, Task<void> task, std::string name);

// Runs `task` detached on a strand of the runtime, logged as `spawn_on` logs.
inline void spawn(Task<void> task, std::string name) { spawn_on(executor(), std::move(task), std::move(name)); }
// The same for a callable giving the task; the callable (and its captures) lives
// until the task ends.
template <class F>
requires std::same_as<std::invoke_result_t<F&>, Task<void>>
void spawn(F f, std::string name) { spawn(detail::call_owned(std::move(f)), std::move(name)); }

// Runs `task` on the runtime and blocks the calling thread until it ends; gives
// its value or rethrows its exception. Never call it on a runtime thread (it
// throws std::logic_error there rather than risk a deadlock).
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_void(detail::store_into(std::move(task), &out));
    return std::move(*out);
  }
}

// Runs `work` on the blocking pool and resumes the caller with its result (or
// its exception).
template <class F>
auto blocking(F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    const std::function<void()> call = [&] { work(); };
    co_await detail::run_blocking(call);
  } else {
    std::optional<R> out;
    const std::function<void()> call = [&] { out.emplace(work()); };
    co_await detail::run_blocking(call);
    co_return std::move(*out);
  }
}

// ---- time -------------------------------------------------------------------

// Waits until `clock` reads at least `deadline`. With the system clock this is
// a real timer; with any other clock (ManualClock in tests) the wait ends as soon
// as the clock has been moved past the deadline.
Task<void> sleep_until(std::shared_ptr<support::Clock> clock, support::Clock::Monotonic deadline);
Task<void> sleep_for(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds duration);

// Blocks the calling thread (not a task) until `done` reports success or
// `clock` reads at least `deadline`; answers whether `done` did. `done` waits
// itself for at most the real time it is given and answers whether it is
// satisfied: with the system clock it gets the whole time left, with any other
// clock 1 ms at a time, counted as a sleeper (await_sleepers), so that moving a
// ManualClock ends the wait. At a passed deadline `done` is still asked once,
// with no time.
//
//   runtime::wait_on(*clock, deadline, [&](auto left) { return ready.wait_for(lock, left, pred); });
bool wait_on(const support::Clock& clock, support::Clock::Monotonic deadline,
             const std::function<bool(std::chrono::nanoseconds)>& done);
// Blocks the calling thread until `clock` reads at least `deadline`.
void block_until(const support::Clock& clock, support::Clock::Monotonic deadline);
void block_for(const support::Clock& clock, std::chrono::nanoseconds duration);

// Tests: blocks until at least `count` tasks sleep on `clock` (or `limit` of
// real time passes; then false), so that advancing a ManualClock is never early.
bool await_sleepers(const support::Clock& clock, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
// Tests: blocks until fewer than `count` tasks sleep on `clock` (a sleep has
// ended) or `limit` of real time passes (then false).
bool await_sleepers_below(const support::Clock& clock, std::size_t count, std::chrono::milliseconds limit);
// Tests: blocks until at least `count` tasks sleep on `clock` having read it at
// `at` or later (they saw that moment and slept on), or `limit` of real time
// passes (then false): what a time rule must not do by `at` has then not happened.
bool await_sleepers_past(const support::Clock& clock, std::size_t count, support::Clock::Monotonic at,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `task` until it ends or `limit` has passed on `clock`; nullopt on the
// time limit (the task is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds limit,
                                    Task<T> task) {
  std::optional<T> out;
  const bool finished = co_await detail::within(std::move(clock), limit, detail::store_into(std::move(task), &out));
  if (!finished) out.reset();
  co_return out;
}
// For a task without a value: true when it ended in time.
inline Task<bool> with_timeout(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds limit, Task<void> task) {
  return detail::within(std::move(clock), limit, std::move(task));
}

// ---- waiting lists (the building block of the primitives below) -------------

namespace detail {
class WaitList {
 public:
  void add(Resume r) {
    // Waits that were cancelled (time limits) leave their entry behind; drop
    // those now and then so a list that is rarely woken does not grow.
    if (waiters_.size() >= prune_at_) {
      std::erase_if(waiters_, [](const Resume& w) { return !w.pending(); });
      prune_at_ = std::max<std::size_t>(16, waiters_.size() * 2);
    }
    waiters_.push_back(std::move(r));
  }
  // Wakes every waiter; call without holding the owner's lock if possible.
  static void wake_all(std::vector<Resume> waiters) {
    for (auto& w : waiters) w();
  }
  std::optional<Resume> pop() {
    if (waiters_.empty()) return std::nullopt;
    Resume r = std::move(waiters_.front());
    waiters_.pop_front();
    return r;
  }
  // The waits still pending (tests look at it).
  std::size_t pending() const {
    return static_cast<std::size_t>(std::ranges::count_if(waiters_, [](const Resume& w) { return w.pending(); }));
  }
  std::vector<Resume> take() {
    std::vector<Resume> out(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(waiters_.end()));
    waiters_.clear();
    return out;
  }

 private:
  std::deque<Resume> waiters_;
  std::size_t prune_at_ = 16;
};
}  // namespace detail

// ---- one-shot ----------------------------------------------------------------
// One value from one sender to one receiver. A sender dropped unsent ends the
// receiver's wait with the error "sender dropped".

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;  // the sender is gone
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value; false when the receiver is gone (or already sent).
  bool send(T value) {
    auto s = std::exchange(state_, nullptr);
    if (!s) return false;
    std::vector<detail::Resume> wake;
    bool delivered = false;
    {
      std::lock_guard lock(s->mutex);
      if (!s->receiver_gone) {
        s->value.emplace(std::move(value));
        delivered = true;
      }
      s->closed = true;
      wake = s->waiters.take();
    }
    detail::WaitList::wake_all(std::move(wake));
    return delivered;
  }
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  void close() {
    if (auto s = std::exchange(state_, nullptr)) {
      std::vector<detail::Resume> wake;
      {
        std::lock_guard lock(s->mutex);
        s->closed = true;
        wake = s->waiters.take();
      }
      detail::WaitList::wake_all(std::move(wake));
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
  }

  // Waits for the value; the error "sender dropped" when the sender went unsent.
  Task<support::Result<T>> recv() {
    auto s = state_;
    if (!s) co_return support::fail("receiver already used");
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->value) {
          T v = std::move(*s->value);
          s->value.reset();
          co_return v;
        }
        if (s->closed) co_return support::fail("sender dropped");
      }
      const detail::Arm arm = [s](detail::Resume r) {
        std::unique_lock lock(s->mutex);
        if (s->value || s->closed) {
          lock.unlock();
          r();
        } else {
          s->waiters.add(std::move(r));
        }
      };
      co_await detail::suspend(arm);
    }
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- watch -------------------------------------------------------------------
// The latest value with a version that changes on every send. Receivers remember
// the version they have seen and wait for a newer one. The channel closes when
// the last sender (senders are copyable) is gone; a value sent before that is
// still seen.

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;

  void close() {
    std::vector<Resume> wake;
    {
      std::lock_guard lock(mutex);
      closed = true;
      wake = waiters.take();
    }
    WaitList::wake_all(std::move(wake));
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, marking its version seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  std::uint64_t seen_version() const { return seen_; }

  // Waits until the version differs from the one seen and marks it seen: true.
  // False when the channel closed with no newer version.
  Task<bool> changed() {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return true;
        }
        if (s->closed) co_return false;
      }
      const auto seen = seen_;
      const detail::Arm arm = [s, seen](detail::Resume r) {
        std::unique_lock lock(s->mutex);
        if (s->version != seen || s->closed) {
          lock.unlock();
          r();
        } else {
          s->waiters.add(std::move(r));
        }
      };
      co_await detail::suspend(arm);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s)
      : state_(s), token_(std::shared_ptr<void>(nullptr, [s](void*) { s->close(); })) {}

  // Replaces the value and moves the version on; never waits for receivers.
  void send(T value) {
    std::vector<detail::Resume> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      wake = state_->waiters.take();
    }
    detail::WaitList::wake_all(std::move(wake));
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<void> token_;  // shared by copies; the last one closes the channel
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// ---- shared future -------------------------------------------------------------
// Completes once; every holder of a copy gets its own copy of the value, also
// after completion. A promise dropped unset ends it without a value (nullopt).

template <class T>
class Promise;
template <class T>
class SharedFuture;

namespace detail {
template <class T>
struct FutureState {
  std::mutex mutex;
  std::optional<T> value;
  bool done = false;
  WaitList waiters;
  void finish(std::optional<T> v) {
    std::vector<Resume> wake;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      value = std::move(v);
      done = true;
      wake = waiters.take();
    }
    WaitList::wake_all(std::move(wake));
  }
};
}  // namespace detail

template <class T>
class Promise {
 public:
  Promise() = default;
  explicit Promise(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      if (state_) state_->finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Promise() {
    if (state_) state_->finish(std::nullopt);
  }
  void set(T value) {
    if (auto s = std::exchange(state_, nullptr)) s->finish(std::move(value));
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
class SharedFuture {
 public:
  explicit SharedFuture(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}

  // The value, or nullopt when the promise was dropped unset.
  Task<std::optional<T>> get() const {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->done) co_return s->value;
      }
      const detail::Arm arm = [s](detail::Resume r) {
        std::unique_lock lock(s->mutex);
        if (s->done) {
          lock.unlock();
          r();
        } else {
          s->waiters.add(std::move(r));
        }
      };
      co_await detail::suspend(arm);
    }
  }
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
std::pair<Promise<T>, SharedFuture<T>> shared_future() {
  auto s = std::make_shared<detail::FutureState<T>>();
  return {Promise<T>(s), SharedFuture<T>(s)};
}

// ---- asynchronous mutex -----------------------------------------------------------
// Waiters take the lock in the order they asked for it. Never hold it while
// waiting for the main thread if the main thread may want it.
class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner) {}
    void release() {
      if (auto* m = std::exchange(owner_, nullptr)) m->unlock();
    }
    Mutex* owner_ = nullptr;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // How many lock() calls wait for the lock (tests look at it).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.pending();
  }

 private:
  void unlock();
  mutable std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace runtime
