#include "support/owner_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "support/log.hpp"

namespace support::owner_thread {

namespace detail {

// What the thread and its owner share: the thread keeps it alive, so a thread
// that detached itself at stop still finds its queue.
struct Shared {
  std::string name;
  std::shared_ptr<Loop> loop;
  std::shared_ptr<HostLoop> host;
  std::mutex mutex;
  std::condition_variable wake;
  // Told when the queue has emptied and no work runs (a hosted stop waits for it).
  std::condition_variable drained;
  std::deque<std::function<void()>> queue;
  // With a host loop: the wakes posted to it and not yet run, one per queued
  // piece (fewer only while a nested loop ran one inside a piece), so no wake
  // posted before other work of the loop runs a piece queued after it.
  std::size_t wakes = 0;
  bool running = false;  // a piece of work runs now
  bool stopping = false;
  bool started = false;
  std::thread thread;
  std::thread::id id;
};

}  // namespace detail

namespace {

constexpr std::string_view kOwnerLogTarget = "ridavavoviz_lib::owner_thread";
// The longest pthread name, without its terminating zero.
constexpr std::size_t kThreadNameBytes = 15;

void run_owned_work(const detail::Shared& shared, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    support::log::error(kOwnerLogTarget, "owner thread work failed",
                        {{"thread", shared.name}, {"error", runtime::describe(std::current_exception())}});
  }
}

// Runs the queued work until the queue is empty; answers whether the thread is
// to end (stopping, nothing left).
bool run_queued_work(detail::Shared& shared) {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard hold(shared.mutex);
      if (shared.queue.empty()) {
        shared.drained.notify_all();
        return shared.stopping;
      }
      next = std::move(shared.queue.front());
      shared.queue.pop_front();
      shared.running = true;
    }
    run_owned_work(shared, next);
    std::lock_guard hold(shared.mutex);
    shared.running = false;
  }
}

// What a host loop runs on its thread when woken: the next piece of queued
// work, one per wake, so the loop's own work posted meanwhile runs between two
// pieces; nothing when the owner has gone or the thread is inside a piece
// already (a nested loop, whose wake is then made good once the piece is
// done, so the queued work still runs in order).
std::function<void()> hosted_ready(const std::shared_ptr<detail::Shared>& shared) {
  return [weak = std::weak_ptr<detail::Shared>(shared)] {
    const auto held = weak.lock();
    if (!held) return;
    std::function<void()> next;
    {
      std::lock_guard hold(held->mutex);
      if (held->wakes > 0) --held->wakes;
      if (held->running) return;
      if (held->queue.empty()) {
        held->drained.notify_all();
        return;
      }
      next = std::move(held->queue.front());
      held->queue.pop_front();
      held->running = true;
    }
    run_owned_work(*held, next);
    bool more = false;
    {
      std::lock_guard hold(held->mutex);
      held->running = false;
      more = held->wakes < held->queue.size();
      if (more) ++held->wakes;
      if (held->queue.empty()) held->drained.notify_all();
    }
    if (more) held->host->post(hosted_ready(held));
  };
}

void run_owner_thread(const std::shared_ptr<detail::Shared>& shared) {
  const std::string name = shared->name.substr(0, kThreadNameBytes);
  pthread_setname_np(pthread_self(), name.c_str());
  if (shared->loop) {
    auto* raw = shared.get();
    shared->loop->run([raw] {
      if (run_queued_work(*raw)) raw->loop->quit();
    });
    return;
  }
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock hold(shared->mutex);
      shared->wake.wait(hold, [&] { return !shared->queue.empty() || shared->stopping; });
      if (shared->queue.empty()) return;
      next = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    run_owned_work(*shared, next);
  }
}

}  // namespace

OwnerThread::OwnerThread(std::string name, std::shared_ptr<support::Clock> clock)
    : OwnerThread(std::move(name), std::move(clock), Options{}) {}

OwnerThread::OwnerThread(std::string name, std::shared_ptr<support::Clock> clock, Options options)
    : clock_(std::move(clock)), options_(std::move(options)), shared_(std::make_shared<detail::Shared>()) {
  shared_->name = std::move(name);
  shared_->loop = options_.loop;
  shared_->host = options_.host;
  if (shared_->host) {
    shared_->started = true;
    shared_->id = shared_->host->thread();
  }
}

OwnerThread::~OwnerThread() { stop(); }

bool OwnerThread::enqueue(std::function<void()> work) {
  // Held here: once the lock is let go the work may run and drop this owner
  // (on its own thread), and the wake below still needs the shared state.
  const auto shared = shared_;
  bool wake_host = false;
  {
    std::lock_guard hold(shared->mutex);
    if (shared->stopping) return false;
    shared->queue.push_back(std::move(work));
    if (shared->host && shared->wakes < shared->queue.size()) {
      ++shared->wakes;
      wake_host = true;
    }
    if (!shared->started) {  // never with a host loop: started from the construction
      shared->started = true;
      shared->thread = std::thread(run_owner_thread, shared);
      shared->id = shared->thread.get_id();
    }
  }
  if (shared->host) {
    if (wake_host) shared->host->post(hosted_ready(shared));
  } else if (shared->loop) {
    shared->loop->wake();
  } else {
    shared->wake.notify_one();
  }
  return true;
}

void OwnerThread::post(std::function<void()> work) { enqueue(std::move(work)); }

bool OwnerThread::on_thread() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->started && shared_->id == std::this_thread::get_id();
}

bool OwnerThread::started() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->started;
}

bool OwnerThread::stopping() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->stopping;
}

void OwnerThread::stop() {
  std::thread ending;
  bool self = false;
  {
    std::lock_guard hold(shared_->mutex);
    shared_->stopping = true;
    ending = std::move(shared_->thread);
    self = shared_->started && shared_->id == std::this_thread::get_id();
  }
  if (shared_->host) {
    stop_hosted(self);
    return;
  }
  if (!ending.joinable()) return;
  if (shared_->loop)
    shared_->loop->wake();
  else
    shared_->wake.notify_one();
  // The thread cannot join itself: it ends on its own once its work is done.
  if (self)
    ending.detach();
  else
    ending.join();
}

void OwnerThread::stop_hosted(bool here) {
  if (here) {
    run_queued_work(*shared_);
    return;
  }
  {
    std::lock_guard hold(shared_->mutex);
    ++shared_->wakes;
  }
  shared_->host->post(hosted_ready(shared_));
  const auto limit = clock_->now() + options_.longest_wait.value_or(std::chrono::nanoseconds{0}) + options_.grace;
  std::unique_lock hold(shared_->mutex);
  runtime::wait_on(*clock_, limit, [&](std::chrono::nanoseconds left) {
    return shared_->drained.wait_for(hold, left, [&] { return shared_->queue.empty() && !shared_->running; });
  });
  // What the loop did not reach is dropped; the piece it runs now ends first.
  shared_->queue.clear();
  shared_->drained.wait(hold, [&] { return !shared_->running; });
}

Deadline OwnerThread::wait_until(Deadline deadline) const {
  auto until = deadline;
  if (options_.longest_wait) until = std::min(until, clock_->now() + *options_.longest_wait);
  return until + options_.grace;
}

}  // namespace support::owner_thread
