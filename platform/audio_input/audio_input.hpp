// The microphone as dictation sees it: whether the application may record, and
// one recording engine per take that hands its tap the input's buffers on a
// thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/speech/speech.hpp"
#include "support/result.hpp"

namespace platform::audio_input {

using Authorization = speech::Authorization;
using Buffer = speech::Buffer;

// The input's format: frames per second and samples per frame.
struct Format {
  double rate = 0;
  std::uint32_t channels = 0;
};

// Called for every buffer of the input, on the engine's own thread.
using Tap = std::function<void(const Buffer&)>;

// One recording of the default input.
class Engine {
 public:
  virtual ~Engine() = default;
  // The format of the buffers the tap receives.
  virtual Format format() = 0;
  // Installs the tap, given buffers of `frames` frames (the last may be shorter).
  virtual void install(Tap tap, std::size_t frames) = 0;
  // Removes the tap: once it returns, the tap is not called again.
  virtual void remove() = 0;
  // Starts recording; a failure carries the system's reason.
  virtual support::Status start() = 0;
  // Stops recording (nothing when it is not recording).
  virtual void stop() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Whether the application may record from a microphone now.
  virtual Authorization authorization() = 0;
  // Asks the system for access; `answered` runs once it has answered, on any
  // thread (the answer is read again with `authorization`).
  virtual void request_access(std::function<void()> answered) = 0;
  // A new engine for one recording.
  virtual std::unique_ptr<Engine> engine() = 0;
};

}  // namespace platform::audio_input
