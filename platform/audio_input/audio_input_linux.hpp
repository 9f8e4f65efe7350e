#pragma once

#include <chrono>
#include <memory>

#include "platform/audio_input/audio_input.hpp"

namespace platform::audio_input {

// The microphone of the desktop's sound server, spoken to in the PulseAudio
// protocol (which PipeWire desktops serve too): authorised when the server
// offers a capture source (one that is not another output's monitor) within
// `limit`, else restricted (no server, no source, no answer in time). An
// access request asks nobody: it looks again and answers from a thread of its
// own. An engine records the default source as 16 kHz mono 16-bit sound on a
// threaded main loop of its own (the server converts what the source gives)
// and never starts a server (no autospawn); the server is the desktop's, or
// the one that PULSE_SERVER names.
std::shared_ptr<AudioInput> linux_audio_input(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace platform::audio_input
