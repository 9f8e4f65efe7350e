#include "platform/browser/browser_linux.hpp"

namespace platform::browser {

support::Status LinuxBrowser::open(const std::string& url) {
  if (!tools_) return support::fail("no system tools");
  return tools_->spawn_detached({"xdg-open", {url}});
}

}  // namespace platform::browser
