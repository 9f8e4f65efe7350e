// File bookmarks of the store build; this build has none.
//
// Command (synchronous):
//   app_store_remember  {"paths": [string]} -> always the error below
//     registry calls: support::Status app_store::app_store_remember(const std::vector<std::string>& paths)
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"

namespace app_store {

// Always fails with "File bookmarks are only enabled in the App Store build".
support::Status app_store_remember(const std::vector<std::string>& paths);

}  // namespace app_store
