// The microphone as dictation sees it: whether the application may record.
// Recording itself joins when takes record (dictation's second part).
#pragma once

#include "platform/speech/speech.hpp"

namespace platform::audio_input {

using Authorization = speech::Authorization;

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Whether the application may record from a microphone now.
  virtual Authorization authorization() = 0;
};

}  // namespace platform::audio_input
