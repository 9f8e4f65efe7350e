// File bookmarks of the store build; this build has none.
//
// Command (synchronous):
//   app_store_remember  {"paths": [string]} -> always the error below
//     its body (namespace command) calls: support::Status app_store::app_store_remember(const std::vector<std::string>&
//     paths)
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"

namespace host {
class App;
}

namespace app_store {

// Always fails with "File bookmarks are only enabled in the App Store build".
support::Status app_store_remember(const std::vector<std::string>& paths);

// The command body, with the signature of its row (src/shell/command_rows.hpp).
namespace command {
support::Status app_store_remember(host::App& app, std::vector<std::string> paths);
}  // namespace command

}  // namespace app_store
