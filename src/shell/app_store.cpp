/*
 * The command body drops the app handle and forwards the paths to a function that ignores them and
 * refuses.
 */
#include "src/shell/app_store.hpp"

namespace app_store {

support::Status app_store_remember(const std::vector<std::string>&) {
  return support::fail("File bookmarks are only enabled in the App Store build");
}

namespace command {

support::Status app_store_remember(host::App&, std::vector<std::string> paths) {
  return app_store::app_store_remember(paths);
}

}  // namespace command

}  // namespace app_store
