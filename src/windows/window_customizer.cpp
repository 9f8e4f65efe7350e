#include "src/windows/window_customizer.hpp"

namespace window_customizer {

host::Plugin WebviewDefaultsPlugin::make() {
  return host::Plugin{"webview-defaults", {}, [](host::Webview&) {}};
}

}  // namespace window_customizer
