#include "src/dictation/dictation_timer.hpp"

#include <algorithm>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/dictation/dictation_manager.hpp"
#include "support/runtime.hpp"

namespace dictation_engine {

struct DictationTimer::State {
  // Set and read on the main thread only.
  bool cancelled = false;
  // Dropped by cancel: ends the sleep at once.
  std::optional<runtime::Promise<bool>> stop;
  std::function<void()> job;
};

std::unique_ptr<DictationTimer> DictationTimer::after(std::chrono::milliseconds delay, std::function<void()> job,
                                                      bool repeating) {
  const auto app = attached();
  if (!app) return nullptr;
  auto state = std::make_shared<State>();
  auto [stop, stopped] = runtime::shared_future<bool>();
  state->stop.emplace(std::move(stop));
  state->job = std::move(job);
  const auto clock = platform::clock_of(*app);
  // The first deadline counts from now, on the main thread, so a clock moved
  // before the task starts still wakes it.
  const auto first = clock->now() + delay;
  runtime::spawn(
      [weak = std::weak_ptr<host::App>(app), clock, first, delay, repeating, stopped = std::move(stopped),
       weak_state = std::weak_ptr<State>(state)]() -> runtime::Task<void> {
        auto deadline = first;
        for (;;) {
          auto wait = stopped.get();
          const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock->now());
          const auto woken = co_await runtime::with_timeout(clock, std::max(left, std::chrono::nanoseconds(0)),
                                                            std::move(wait));
          if (woken) co_return;  // cancelled
          const auto app = weak.lock();
          if (!app) co_return;
          app->post_to_main([weak_state] {
            const auto state = weak_state.lock();
            if (!state || state->cancelled) return;
            // The job may drop the timer; it runs from a copy.
            auto job = state->job;
            job();
          });
          if (!repeating) co_return;
          // Every `delay` after the first; ticks missed while the machine slept are skipped.
          const auto now = clock->now();
          deadline = deadline + delay + delay <= now ? now + delay : deadline + delay;
        }
      },
      "dictation timer");
  return std::unique_ptr<DictationTimer>(new DictationTimer(std::move(state)));
}

void DictationTimer::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  state_->stop.reset();
}

}  // namespace dictation_engine
