// The global Appshots shortcut: installed at start-up, removed at the final exit.
#pragma once

namespace host {
class App;
}

namespace appshots_shortcut {

// Reads the saved Appshots shortcut and installs it on the main thread. This platform's
// headless host has no global hot keys, so there is nothing to install.
void setup(host::App& app);
// Removes the Appshots shortcut's hot key on the main thread.
void shutdown(host::App& app);

}  // namespace appshots_shortcut
