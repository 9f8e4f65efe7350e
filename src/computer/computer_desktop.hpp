// The desktop facts Computer Use checks before it reads from or acts on
// another application, over the window-system facility: the desktop session
// and the application's own permissions.
#pragma once

#include "src/computer/computer.hpp"

namespace host {
class App;
}

namespace computer::desktop {

// The user's desktop session; unavailable without a window system.
ComputerDesktopSession desktop_session(host::App& app);

// The application's own permissions and the desktop session: supported, the
// consent revision 1, the rest of the status left unset. Never prompts.
ComputerStatus permissions(host::App& app);

}  // namespace computer::desktop
