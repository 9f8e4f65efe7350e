#include "src/account/desktop_account.hpp"

#include "host/window.hpp"

namespace desktop_account {

runtime::Task<support::Result<std::optional<DesktopAccount>>> get_desktop_account(commands::CallingWebview webview) {
  const auto window = webview ? webview->window() : nullptr;
  const auto label = window ? window->label() : std::string();
  const bool workbench = window && webview->label() == label && (label == "main" || label.starts_with("main-"));
  if (!workbench) co_return support::fail(std::string(kWorkbenchOnly));
  co_return std::optional<DesktopAccount>();
}

}  // namespace desktop_account
