/*
 * Answers the account request with an empty optional, without looking at the stored account.
 */
#include "src/account/desktop_account.hpp"

namespace desktop_account {

runtime::Task<support::Result<std::optional<DesktopAccount>>> get_desktop_account(commands::CallingWebview) {
  co_return std::optional<DesktopAccount>();
}

}  // namespace desktop_account
