#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input/audio_input.hpp"

namespace platform::audio_input {

// A scripted microphone for tests: authorised until told otherwise; access
// requests wait until the test answers them; the engine's format and start
// are scripted and the test feeds its buffers (on the test's thread, as the
// engine's own thread would).
class FakeAudioInput final : public AudioInput {
 public:
  Authorization authorization() override { return authorization_.load(); }
  void set_authorization(Authorization value) { authorization_.store(value); }

  void request_access(std::function<void()> answered) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->requests;
    shared_->pending.push_back(std::move(answered));
  }
  std::unique_ptr<Engine> engine() override { return std::make_unique<FakeEngine>(shared_); }

  // Access requests made so far, and those not answered yet.
  int requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
  }
  std::size_t pending() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pending.size();
  }
  // Sets the authorisation (when given) and answers every waiting request.
  void answer(std::optional<Authorization> value = std::nullopt) {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(shared_->mutex);
      if (value) authorization_.store(*value);
      answers.swap(shared_->pending);
    }
    for (auto& answered : answers) answered();
  }

  // The format of the engines made from now on, and how their start answers.
  void set_format(Format format) {
    std::lock_guard lock(shared_->mutex);
    shared_->format = format;
  }
  void set_start_failure(std::optional<std::string> message) {
    std::lock_guard lock(shared_->mutex);
    shared_->start_failure = std::move(message);
  }
  // Whether an engine records now (started and not stopped), and whether a tap is installed.
  bool recording() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recording;
  }
  bool tapped() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<bool>(shared_->tap);
  }
  // Feeds the installed tap `frames` frames of `value` in every sample, in
  // buffers of at most the tap's size; false when no tap is installed.
  bool feed(std::size_t frames, std::int16_t value = 1000) {
    std::lock_guard feeding(shared_->feeding);
    Tap tap;
    Format format;
    std::size_t size = 0;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->tap) return false;
      tap = shared_->tap;
      format = shared_->format;
      size = shared_->size ? shared_->size : frames;
    }
    while (frames > 0) {
      const std::size_t n = std::min(frames, size);
      const std::vector<std::int16_t> samples(n * format.channels, value);
      tap(Buffer{samples, format.channels, format.rate});
      frames -= n;
    }
    return true;
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::mutex feeding;  // held while the tap runs, so removing waits for it
    int requests = 0;
    std::vector<std::function<void()>> pending;
    Format format{16'000, 1};
    std::optional<std::string> start_failure;
    bool recording = false;
    Tap tap;
    std::size_t size = 0;
  };
  class FakeEngine final : public Engine {
   public:
    explicit FakeEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      format_ = shared_->format;
    }
    ~FakeEngine() override {
      remove();
      stop();
    }
    Format format() override { return format_; }
    void install(Tap tap, std::size_t frames) override {
      std::lock_guard lock(shared_->mutex);
      shared_->tap = std::move(tap);
      shared_->size = frames;
    }
    void remove() override {
      std::lock_guard feeding(shared_->feeding);
      std::lock_guard lock(shared_->mutex);
      shared_->tap = nullptr;
    }
    support::Status start() override {
      std::lock_guard lock(shared_->mutex);
      if (shared_->start_failure) return support::fail(*shared_->start_failure);
      shared_->recording = true;
      return support::ok();
    }
    void stop() override {
      std::lock_guard lock(shared_->mutex);
      shared_->recording = false;
    }

   private:
    std::shared_ptr<Shared> shared_;
    Format format_;
  };

  std::atomic<Authorization> authorization_{Authorization::authorized};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace platform::audio_input
