#include "src/shortcuts/voice_shortcut.hpp"

namespace voice_shortcut {

void setup(host::App&) {}

void shutdown(host::App&) {}

}  // namespace voice_shortcut
