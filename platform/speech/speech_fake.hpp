#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/speech/speech.hpp"

namespace platform::speech {

// Scripted speech recognition for tests: authorised, "en-US" on device.
// Authorisation requests wait until the test answers them; a recognition
// hears what the test delivers.
class FakeSpeech final : public Speech {
 public:
  Authorization authorization() override {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  void request_authorization(std::function<void()> answered) override {
    std::lock_guard lock(mutex_);
    ++requests_;
    pending_.push_back(std::move(answered));
  }
  std::vector<std::string> locales() override {
    std::lock_guard lock(mutex_);
    return locales_;
  }
  std::optional<Recognizer> recognizer(std::string_view locale) override {
    std::lock_guard lock(mutex_);
    if (std::find(locales_.begin(), locales_.end(), locale) == locales_.end()) return std::nullopt;
    return recognizer_;
  }
  std::unique_ptr<Recognition> recognize(std::string_view locale, std::shared_ptr<Request> request,
                                         Handler handler) override {
    auto running = std::make_shared<Running>();
    running->locale = std::string(locale);
    running->request = std::move(request);
    running->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    running_ = running;
    return std::make_unique<Cancel>(running);
  }

  void set_authorization(Authorization value) {
    std::lock_guard lock(mutex_);
    authorization_ = value;
  }
  // Kept sorted, as the interface answers them.
  void set_locales(std::vector<std::string> value) {
    std::sort(value.begin(), value.end());
    std::lock_guard lock(mutex_);
    locales_ = std::move(value);
  }
  void set_recognizer(Recognizer value) {
    std::lock_guard lock(mutex_);
    recognizer_ = value;
  }

  // Authorisation requests made so far, and those not answered yet.
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // Sets the authorisation (when given) and answers every waiting request.
  void answer(std::optional<Authorization> value = std::nullopt) {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(mutex_);
      if (value) authorization_ = *value;
      answers.swap(pending_);
    }
    for (auto& answered : answers) answered();
  }

  // The latest recognition: its language and request; whether it was cancelled.
  std::string locale() const {
    std::lock_guard lock(mutex_);
    return running_ ? running_->locale : std::string();
  }
  std::shared_ptr<Request> request() const {
    std::lock_guard lock(mutex_);
    return running_ ? running_->request : nullptr;
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return running_ && running_->cancelled.load();
  }
  // Hands the latest recognition's handler a transcript and/or an error (on
  // the calling thread), unless it was cancelled.
  void deliver(std::optional<Transcript> result, std::optional<std::string> error = std::nullopt) {
    std::shared_ptr<Running> running;
    {
      std::lock_guard lock(mutex_);
      running = running_;
    }
    if (running && !running->cancelled.load()) running->handler(std::move(result), std::move(error));
  }

 private:
  struct Running {
    std::string locale;
    std::shared_ptr<Request> request;
    Handler handler;
    std::atomic<bool> cancelled{false};
  };
  class Cancel final : public Recognition {
   public:
    explicit Cancel(std::shared_ptr<Running> running) : running_(std::move(running)) {}
    ~Cancel() override { cancel(); }
    void cancel() override { running_->cancelled.store(true); }

   private:
    std::shared_ptr<Running> running_;
  };

  mutable std::mutex mutex_;
  Authorization authorization_ = Authorization::authorized;
  std::vector<std::string> locales_ = {"en-US"};
  Recognizer recognizer_ = {true, true};
  int requests_ = 0;
  std::vector<std::function<void()>> pending_;
  std::shared_ptr<Running> running_;
};

}  // namespace platform::speech
