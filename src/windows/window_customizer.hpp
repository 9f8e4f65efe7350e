// Defaults for every new web view.
#pragma once

#include "host/app.hpp"

namespace window_customizer {

// The plug-in "webview-defaults": turns off magnification in every new web
// view (the headless web views have none to turn off).
struct WebviewDefaultsPlugin {
  static host::Plugin make();
};

}  // namespace window_customizer
