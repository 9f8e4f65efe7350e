// The desktop pet window.
#pragma once

namespace host {
class App;
}

namespace companion_window {

// Hides the desktop pet, clears its native surface and drops its lease. No pet
// window is shown by this build, so there is nothing to hide.
void shutdown(host::App& app);

}  // namespace companion_window
