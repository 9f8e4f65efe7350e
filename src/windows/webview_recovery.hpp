// The web-view watchdog.
#pragma once

#include "host/app.hpp"

namespace webview_recovery {

// The plug-in "webview-recovery": starts the watchdog for each main web view
// once the watchdog lands.
struct RecoveryPlugin {
  static host::Plugin make();
};

}  // namespace webview_recovery
