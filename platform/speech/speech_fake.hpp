#pragma once

#include <algorithm>
#include <mutex>

#include "platform/speech/speech.hpp"

namespace platform::speech {

// Scripted speech recognition for tests: authorised, "en-US" on device.
class FakeSpeech final : public Speech {
 public:
  Authorization authorization() override {
    std::lock_guard lock(mutex_);
    return authorization_;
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

 private:
  std::mutex mutex_;
  Authorization authorization_ = Authorization::authorized;
  std::vector<std::string> locales_ = {"en-US"};
  Recognizer recognizer_ = {true, true};
};

}  // namespace platform::speech
