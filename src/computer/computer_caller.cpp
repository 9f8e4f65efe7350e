/*
 * Leaves the verdict on the calling web view to the shared commands check.
 */
#include "src/computer/computer_caller.hpp"

#include <string>

#include "src/commands/caller.hpp"

namespace computer {

support::Status caller(host::App&, const host::Webview& webview) { return commands::computer_access_caller(webview); }

}  // namespace computer
