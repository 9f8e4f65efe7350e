#include "src/dictation/dictation_timer.hpp"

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
  runtime::spawn(
      [weak = std::weak_ptr<host::App>(app), clock = platform::clock_of(*app), delay, repeating,
       stopped = std::move(stopped), weak_state = std::weak_ptr<State>(state)]() -> runtime::Task<void> {
        for (;;) {
          auto wait = stopped.get();
          const auto woken = co_await runtime::with_timeout(clock, delay, std::move(wait));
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
