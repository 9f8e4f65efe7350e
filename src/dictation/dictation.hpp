// The dictation service and its records.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace host {
class App;
}

namespace dictation {

struct DictationAudio : named_type::Opaque {};
struct DictationPreferences : named_type::Opaque {};
struct DictationRecord : named_type::Opaque {};
struct DictationStatus : named_type::Opaque {};

// Sets up the native dictation engine on the main thread; its failures stay
// inside dictation. No engine exists on this platform yet.
void setup(host::App& app);
// Sends the engine its shutdown action on the main thread.
void shutdown(host::App& app);

}  // namespace dictation
