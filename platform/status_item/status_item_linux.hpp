// The desktop's status area over the session bus: each status item the App
// shows is a StatusNotifierItem whose menu libdbusmenu-glib exports, counted as
// shown only while a desktop host (a tray of that protocol) shows it. Its bus
// work runs on the main thread, in GLib's default main context, which the
// host's loop runs on a screen; made on the main thread.
#pragma once

#include <memory>

#include "host/backend.hpp"

namespace host {
class App;
}

namespace platform::status_item {

// The area for `app`, which holds it (App::set_status_area).
std::shared_ptr<host::StatusArea> session_bus_area(host::App& app);

}  // namespace platform::status_item
