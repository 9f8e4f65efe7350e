#include "helper/base/main_scheduler.hpp"

#include <glib.h>

#include <optional>

namespace computer_use_helper::main_scheduler {

namespace {

class GlibScheduler final : public MainScheduler {
 public:
  void post(std::function<void()> step) override {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, run_once, new std::function<void()>(std::move(step)), forget_step);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  bool on_main() override { return g_main_context_is_owner(nullptr) != FALSE; }

  TimerId repeat(std::chrono::milliseconds interval, std::chrono::milliseconds,
                 std::function<void()> tick) override {
    // GLib has no tolerance of its own; its timeouts are already coalesced
    // with the loop's other work.
    return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()), run_tick,
                              new std::function<void()>(std::move(tick)), forget_step);
  }

  void cancel(TimerId timer) override {
    if (timer == 0) return;
    if (GSource* source = g_main_context_find_source_by_id(nullptr, static_cast<guint>(timer)))
      g_source_destroy(source);
  }

 private:
  static gboolean run_once(gpointer step) {
    (*static_cast<std::function<void()>*>(step))();
    return G_SOURCE_REMOVE;
  }
  static gboolean run_tick(gpointer tick) {
    (*static_cast<std::function<void()>*>(tick))();
    return G_SOURCE_CONTINUE;
  }
  static void forget_step(gpointer step) { delete static_cast<std::function<void()>*>(step); }
};

}  // namespace

std::shared_ptr<MainScheduler> glib_scheduler() { return std::make_shared<GlibScheduler>(); }

ManualScheduler::ManualScheduler(std::shared_ptr<support::ManualClock> clock)
    : clock_(std::move(clock)), main_(std::this_thread::get_id()) {}

void ManualScheduler::post(std::function<void()> step) {
  std::lock_guard hold(mutex_);
  posted_.push_back(std::move(step));
}

MainScheduler::TimerId ManualScheduler::repeat(std::chrono::milliseconds interval, std::chrono::milliseconds,
                                               std::function<void()> tick) {
  std::lock_guard hold(mutex_);
  const TimerId id = next_++;
  timers_.emplace(id, Timer{interval, clock_->now() + interval, std::move(tick)});
  return id;
}

void ManualScheduler::cancel(TimerId timer) {
  std::lock_guard hold(mutex_);
  timers_.erase(timer);
}

std::size_t ManualScheduler::pending() const {
  std::lock_guard hold(mutex_);
  return posted_.size();
}

void ManualScheduler::run_posted() {
  for (;;) {
    std::vector<std::function<void()>> steps;
    {
      std::lock_guard hold(mutex_);
      steps.swap(posted_);
    }
    if (steps.empty()) return;
    for (auto& step : steps) step();
  }
}

void ManualScheduler::advance(std::chrono::nanoseconds by) {
  const auto until = clock_->now() + by;
  run_posted();
  for (;;) {
    std::optional<TimerId> next;
    support::Clock::Monotonic due = until;
    {
      std::lock_guard hold(mutex_);
      for (const auto& [id, timer] : timers_)
        if (timer.due <= due && (!next || timer.due < due)) {
          next = id;
          due = timer.due;
        }
    }
    if (!next) break;
    if (due > clock_->now()) clock_->advance(due - clock_->now());
    std::function<void()> tick;
    {
      std::lock_guard hold(mutex_);
      auto found = timers_.find(*next);
      if (found == timers_.end()) continue;
      found->second.due += found->second.interval;
      tick = found->second.tick;  // a copy: the tick may cancel its own timer
    }
    tick();
    run_posted();
  }
  if (until > clock_->now()) clock_->advance(until - clock_->now());
  run_posted();
}

std::size_t ManualScheduler::timers() const {
  std::lock_guard hold(mutex_);
  return timers_.size();
}

}  // namespace computer_use_helper::main_scheduler
