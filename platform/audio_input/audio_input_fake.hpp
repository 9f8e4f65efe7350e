#pragma once

#include <atomic>

#include "platform/audio_input/audio_input.hpp"

namespace platform::audio_input {

// A scripted microphone for tests: authorised until told otherwise.
class FakeAudioInput final : public AudioInput {
 public:
  Authorization authorization() override { return authorization_.load(); }
  void set_authorization(Authorization value) { authorization_.store(value); }

 private:
  std::atomic<Authorization> authorization_{Authorization::authorized};
};

}  // namespace platform::audio_input
