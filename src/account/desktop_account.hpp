// The signed-in account as a trusted main window sees it. In this edition no
// account is handed to the page: the command answers null.
#pragma once

#include <optional>
#include <string>

#include "src/commands/kinds.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace desktop_account {

struct DesktopAccount {
  std::string account_id;
  std::string device_id;
  std::string license_token;
  std::string revision;
};
BOOST_DESCRIBE_STRUCT(DesktopAccount, (), (account_id, device_id, license_token, revision))

inline constexpr std::string_view kWorkbenchOnly = "Account handoff is available only to the application workbench.";

// Asked only from a main window's own web view (the row's caller column, which
// refuses any other with kWorkbenchOnly); it gets null, as no account is
// handed to the page in this edition.
runtime::Task<support::Result<std::optional<DesktopAccount>>> get_desktop_account(commands::CallingWebview webview);

}  // namespace desktop_account
