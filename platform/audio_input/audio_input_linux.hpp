#pragma once

#include <chrono>
#include <memory>

#include "platform/audio_input/audio_input.hpp"

namespace platform::audio_input {

// The microphone of the desktop's sound server, spoken to in the PulseAudio
// protocol (which PipeWire desktops serve too): authorised when the server
// offers a capture source (one that is not another output's monitor) within
// `limit`, else restricted (no server, no source, no answer in time).
std::shared_ptr<AudioInput> linux_audio_input(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace platform::audio_input
