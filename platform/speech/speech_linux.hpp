#pragma once

#include <filesystem>
#include <memory>

#include "platform/speech/speech.hpp"

namespace platform::speech {

// Speech recognition from the installed pocketsphinx models: one language per
// model folder under `models` (Debian's pocketsphinx-en-us gives
// "en-us/en-us" with "en-us.lm.bin" and "cmudict-en-us.dict", read as
// "en-US"), all on this machine. Authorised while the first language's model
// loads, looked at on every question (a model that loaded is remembered while
// its files stay unchanged), else restricted. An authorisation
// request asks nobody: it looks again and answers from a thread of its own.
// A recognition decodes in this process on a thread of its own (the model's
// 16 kHz mono; other sound is mixed down and resampled): a partial transcript
// whenever the best hypothesis changes, the final one at the end of the audio.
std::shared_ptr<Speech> linux_speech(std::filesystem::path models = "/usr/share/pocketsphinx/model");

}  // namespace platform::speech
