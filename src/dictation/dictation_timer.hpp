// The engine's timers: a job that runs on the attached host's main thread
// once `delay` has passed on the facilities' clock, and again every `delay`
// when it repeats. Dropping (or cancelling) the timer stops it: a job already
// posted to the main thread does not run either. Made and dropped on the main
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace dictation_engine {

class DictationTimer {
 public:
  // None when no host is attached (the job would never run).
  static std::unique_ptr<DictationTimer> after(std::chrono::milliseconds delay, std::function<void()> job,
                                               bool repeating = false);
  DictationTimer(const DictationTimer&) = delete;
  DictationTimer& operator=(const DictationTimer&) = delete;
  ~DictationTimer() { cancel(); }
  void cancel();

  struct State;

 private:
  explicit DictationTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dictation_engine
