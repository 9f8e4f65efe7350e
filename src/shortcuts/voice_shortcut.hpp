// The global voice shortcut: installed at start-up, removed at the final exit.
#pragma once

namespace host {
class App;
}

namespace voice_shortcut {

// Reads the saved voice shortcut and installs it on the main thread. This platform's
// headless host has no global hot keys, so there is nothing to install.
void setup(host::App& app);
// Removes the voice shortcut's hot key on the main thread.
void shutdown(host::App& app);

}  // namespace voice_shortcut
