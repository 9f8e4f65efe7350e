#include "src/windows/webview_recovery.hpp"

namespace webview_recovery {

host::Plugin RecoveryPlugin::make() { return host::Plugin{"webview-recovery", {}, {}}; }

}  // namespace webview_recovery
