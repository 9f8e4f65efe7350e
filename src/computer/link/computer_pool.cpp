/*
 * Runs submitted functions on worker threads shared by the whole process, which the first
 * submission starts. Functions wait in one queue and are taken in the order they were submitted;
 * one mutex guards the queue, the thread list, the running count and the stop flag. Stopping is
 * final: queued work is dropped, later submissions are refused.
 */
#include "src/computer/link/computer_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace computer_pool {

namespace {

constexpr std::string_view kPoolTarget = "orvella::computer_pool";

class ComputerPool {
 public:
  ~ComputerPool() { halt(); }

  bool submit(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      if (threads_.empty()) start_locked();
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
    return true;
  }

  void halt() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      queue_.clear();
      // Taken out under the lock but joined after its release: a worker needs the mutex to leave
      // serve(), so joining while holding it would deadlock.
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads)
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    for (auto& thread : threads)
      if (thread.joinable()) thread.detach();  // a worker stopping its own pool
    idle_.notify_all();
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // False when the limit passes first. Work that calls this counts itself as running, so it
    // would wait out the whole limit.
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && running_ == 0; });
  }

 private:
  void start_locked() {
    for (unsigned i = 0; i < kThreads; ++i) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::exception& error) {
        support::log::error(kPoolTarget, "A Computer Use worker could not start", {{"error", error.what()}});
        // Workers already started carry on alone; if there are none, the next submit finds
        // threads_ empty and tries again.
        break;
      }
    }
  }

  void serve() {
    // Linux keeps 15 bytes of a thread's name: "computer-use-po".
    ::pthread_setname_np(::pthread_self(), std::string("computer-use-pool").substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop, so wait_idle never sees an empty queue and a zero
      // count while work is in hand.
      ++running_;
      lock.unlock();
      try {
        work();
      } catch (const std::exception& error) {
        support::log::error(kPoolTarget, "Computer Use work failed", {{"error", error.what()}});
      } catch (...) {
        support::log::error(kPoolTarget, "Computer Use work failed");
      }
      // Destroys the captures before the lock is retaken, so their destructors may call submit,
      // and before the work stops counting as running.
      work = nullptr;
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  unsigned running_ = 0;
  bool stopped_ = false;
};

ComputerPool& shared_pool() {
  // Destroyed at exit, which stops and joins the workers.
  static ComputerPool instance;
  return instance;
}

}  // namespace

bool submit(std::function<void()> work) { return shared_pool().submit(std::move(work)); }

void stop() { shared_pool().halt(); }

bool wait_idle(unsigned limit_ms) { return shared_pool().wait_idle(std::chrono::milliseconds(limit_ms)); }

}  // namespace computer_pool
