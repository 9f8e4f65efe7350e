#include "support/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "support/log.hpp"

namespace runtime {

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace asio = boost::asio;

namespace {

constexpr auto kManualClockPoll = std::chrono::milliseconds(1);
constexpr std::string_view kTarget = "ridavavoviz_lib::runtime";

thread_local bool is_runtime_thread = false;

struct Runtime {
  std::mutex mutex;
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::thread_pool> pool;
  bool running = false;
  bool stopping = false;  // stop() is joining the threads
};

// Never destroyed: queued task frames must not be torn down while other static
// objects (the log sink among them) are going away. The threads are joined at exit.
// OpenSSL's exit handler frees its global state, including the random
// generators other threads still hold, while the runtime's threads (and the
// libraries' own) may still be using it: a use after free, or a thread's state
// lost once the handler has dropped its thread-exit hook. The state stays for
// the process's end to reclaim.
[[maybe_unused]] const int openssl_without_exit_handler = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

Runtime& the_runtime() {
  static Runtime* const instance = [] {
    auto* r = new Runtime;
    std::atexit([] { stop(); });
    return r;
  }();
  return *instance;
}

void run_thread(asio::io_context& context) {
  is_runtime_thread = true;
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // A completion handler threw; keep the thread serving the others.
      support::log::error(kTarget, "runtime handler failed", {{"error", describe(std::current_exception())}});
    }
  }
}

asio::thread_pool& blocking_pool() {
  start();
  auto& r = the_runtime();
  std::lock_guard lock(r.mutex);
  return *r.pool;
}

// Tasks sleeping on clocks other than the system clock, per clock, with the
// latest reading of its clock each one slept on.
class SleeperMark;
struct Sleepers {
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<const support::Clock*, std::vector<const SleeperMark*>> marks;
};

Sleepers& sleepers() {
  static Sleepers* const instance = new Sleepers;
  return *instance;
}

class SleeperMark {
 public:
  explicit SleeperMark(const support::Clock* clock) : clock_(clock) {
    auto& s = sleepers();
    {
      std::lock_guard lock(s.mutex);
      s.marks[clock_].push_back(this);
    }
    s.changed.notify_all();
  }
  ~SleeperMark() {
    auto& s = sleepers();
    {
      std::lock_guard lock(s.mutex);
      auto& marks = s.marks[clock_];
      std::erase(marks, this);
      if (marks.empty()) s.marks.erase(clock_);
    }
    s.changed.notify_all();
  }
  SleeperMark(const SleeperMark&) = delete;
  SleeperMark& operator=(const SleeperMark&) = delete;

  // The sleeper read `now` from its clock and sleeps on.
  void saw(support::Clock::Monotonic now) {
    auto& s = sleepers();
    {
      std::lock_guard lock(s.mutex);
      if (now <= seen_) return;
      seen_ = now;
    }
    s.changed.notify_all();
  }
  // Read under the sleepers' mutex.
  support::Clock::Monotonic seen() const { return seen_; }

 private:
  const support::Clock* clock_;
  support::Clock::Monotonic seen_ = support::Clock::Monotonic::min();
};

Task<void> guarded(Task<void> task, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace

void start() {
  auto& r = the_runtime();
  std::lock_guard lock(r.mutex);
  if (r.running) return;
  r.context.restart();
  r.work.emplace(asio::make_work_guard(r.context));
  r.pool = std::make_unique<asio::thread_pool>(kBlockingThreads);
  for (unsigned i = 0; i < kThreads; ++i) r.threads.emplace_back([&r] { run_thread(r.context); });
  r.running = true;
}

void stop() {
  auto& r = the_runtime();
  // The runtime counts as running until its threads are joined: a task that
  // asks for the runtime meanwhile (start(), executor(), blocking work) gets
  // the one that is stopping, and its work stays queued. Were the context
  // restarted under the threads being joined, they would never see it stopped.
  asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (!r.running || r.stopping) return;
    r.stopping = true;
    r.work.reset();
    pool = r.pool.get();
  }
  pool->join();
  r.context.stop();
  for (auto& t : r.threads) {
    // A runtime thread that stops the runtime cannot join itself: it ends on
    // its own once the work it runs returns (the one self-detach at stop).
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  std::unique_ptr<asio::thread_pool> joined;
  std::lock_guard lock(r.mutex);
  r.threads.clear();
  joined = std::move(r.pool);
  r.stopping = false;
  r.running = false;
}

asio::any_io_executor executor() {
  start();
  return asio::make_strand(the_runtime().context);
}

bool on_runtime_thread() { return is_runtime_thread; }

namespace detail {

Task<void> suspend(const Arm& arm) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [&arm](auto handler) {
        using Handler = decltype(handler);
        struct Waiter {
          std::mutex mutex;
          std::optional<Handler> handler;
        };
        auto waiter = std::make_shared<Waiter>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter->handler.emplace(std::move(handler));
        // Completes the wait once, from whichever side comes first; the
        // continuation always goes through the task's own executor.
        auto complete = [](const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
          std::optional<Handler> taken;
          {
            std::lock_guard lock(w->mutex);
            if (!w->handler) return false;
            taken.emplace(std::move(*w->handler));
            w->handler.reset();
          }
          auto ex = asio::get_associated_executor(*taken);
          asio::post(ex, [h = std::move(*taken), ec]() mutable {
            auto s = asio::get_associated_cancellation_slot(h);
            if (s.is_connected()) s.clear();
            std::move(h)(ec);
          });
          return true;
        };
        if (slot.is_connected()) {
          slot.assign(
              [waiter, complete](asio::cancellation_type) { complete(waiter, asio::error::operation_aborted); });
        }
        arm(Resume([waiter, complete] { return complete(waiter, {}); },
                   [waiter] {
                     std::lock_guard lock(waiter->mutex);
                     return waiter->handler.has_value();
                   }));
      },
      asio::use_awaitable);
}

Task<void> run_blocking(const std::function<void()>& work) {
  std::exception_ptr error;
  auto& pool = blocking_pool();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool.get_executor(), [&work, &error, h = std::move(handler)]() mutable {
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

void spawn_on(asio::any_io_executor executor, Task<void> task, std::string name) {
  asio::co_spawn(std::move(executor), std::move(task), [name = std::move(name)](std::exception_ptr error) {
    if (!error) return;
    support::log::error(kTarget, "task failed", {{"task", name}, {"error", describe(error)}});
  });
}

namespace detail {

void block_on_void(Task<void> task) {
  if (on_runtime_thread()) throw std::logic_error("runtime::block_on called on a runtime thread");
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(executor(), std::move(task), [&done](std::exception_ptr error) {
    if (error)
      done.set_exception(error);
    else
      done.set_value();
  });
  finished.get();
}

Task<bool> within(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds limit, Task<void> task) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = clock->now() + limit;
  std::exception_ptr error;
  // The task's own exception is kept aside: the race operator would otherwise
  // take a failed task for a lost race and wait for the timer.
  auto outcome = co_await (guarded(std::move(task), &error) || sleep_until(std::move(clock), deadline));
  if (outcome.index() != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace detail

Task<void> sleep_until(std::shared_ptr<support::Clock> clock, support::Clock::Monotonic deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (clock.get() == support::Clock::system().get()) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  SleeperMark mark(clock.get());
  for (auto now = clock->now(); now < deadline; now = clock->now()) {
    mark.saw(now);
    timer.expires_after(kManualClockPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Task<void> sleep_for(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds duration) {
  const auto deadline = clock->now() + duration;
  co_await sleep_until(std::move(clock), deadline);
}

bool wait_on(const support::Clock& clock, support::Clock::Monotonic deadline,
             const std::function<bool(std::chrono::nanoseconds)>& done) {
  const bool real = &clock == support::Clock::system().get();
  std::optional<SleeperMark> mark;
  if (!real) mark.emplace(&clock);
  for (;;) {
    const auto now = clock.now();
    const auto left = deadline - now;
    if (left <= std::chrono::nanoseconds::zero()) return done(std::chrono::nanoseconds::zero());
    if (mark) mark->saw(now);
    const auto step = real ? std::chrono::nanoseconds(left) : std::chrono::nanoseconds(kManualClockPoll);
    if (done(step)) return true;
  }
}

void block_until(const support::Clock& clock, support::Clock::Monotonic deadline) {
  wait_on(clock, deadline, [](std::chrono::nanoseconds step) {
    if (step > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(step);
    return false;
  });
}

void block_for(const support::Clock& clock, std::chrono::nanoseconds duration) {
  block_until(clock, clock.now() + duration);
}

bool await_sleepers(const support::Clock& clock, std::size_t count, std::chrono::milliseconds limit) {
  auto& s = sleepers();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] {
    const auto it = s.marks.find(&clock);
    return it != s.marks.end() && it->second.size() >= count;
  });
}

bool await_sleepers_below(const support::Clock& clock, std::size_t count, std::chrono::milliseconds limit) {
  auto& s = sleepers();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] {
    const auto it = s.marks.find(&clock);
    return it == s.marks.end() || it->second.size() < count;
  });
}

bool await_sleepers_past(const support::Clock& clock, std::size_t count, support::Clock::Monotonic at,
                         std::chrono::milliseconds limit) {
  auto& s = sleepers();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] {
    const auto it = s.marks.find(&clock);
    if (it == s.marks.end()) return false;
    const auto past = std::ranges::count_if(it->second, [&](const SleeperMark* m) { return m->seen() >= at; });
    return static_cast<std::size_t>(past) >= count;
  });
}

Task<Mutex::Guard> Mutex::lock() {
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  // Ownership is handed over by unlock(): when this task resumes, it holds the lock.
  const detail::Arm arm = [this](detail::Resume r) {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      r();
    } else {
      waiters_.add(std::move(r));
    }
  };
  co_await detail::suspend(arm);
  co_return Guard(this);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void Mutex::unlock() {
  for (;;) {
    std::optional<detail::Resume> next;
    {
      std::lock_guard lock(mutex_);
      next = waiters_.pop();
      if (!next) {
        locked_ = false;
        return;
      }
    }
    if ((*next)()) return;  // handed to a waiting task; a cancelled one is skipped
  }
}

}  // namespace runtime
