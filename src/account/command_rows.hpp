// The commands of the account session, one row each:
//   X(name, mode, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include <cstdint>

#include "src/commands/row.hpp"
#include "src/account/desktop_account.hpp"
#include "src/account/license.hpp"

// clang-format off
#define ORVELLA_ACCOUNT_COMMANDS(X) \
  X(get_device_id, sync, R<Text>(App), ("app"), " The per-install device id that binds the account token to this device.", pending) \
  X(get_license_context, sync, R<license::LicenseContext>(), (), " The device id and the current account revision, which let a delayed sign-in callback see that the account was replaced.", pending) \
  X(get_license_status, sync, license::LicenseStatus(), (), " Whether a non-empty account token is stored locally, without asking the account service.", pending) \
  X(get_license_token, sync, Opt<Text>(), (), " The stored account token (empty when signed out).", pending) \
  X(save_gateway_token_if_current, sync, Done(Secret, Text), ("gateway_token", "expected_revision"), " Store the gateway token of a completed sign-in, only while the account revision still equals `expected_revision`.", pending) \
  X(save_license, sync, Done(Secret), ("license_token"), " Store the account token that the account service minted after the browser sign-in.", pending) \
  X(save_license_if_current, sync, R<Text>(Secret, Text), ("license_token", "expected_revision"), "", pending) \
  X(start_oauth_loopback, sync, R<std::uint16_t>(App), ("app"), " Open the loopback callback listener for a browser sign-in and return its port.", pending) \
  X(clear_license, async, Done(App), ("app"), " Clear the stored license token (logout).", pending) \
  X(complete_activation_if_current, async, Done(App, Text), ("app", "expected_revision"), "", pending) \
  X(get_desktop_account, async, R<Opt<desktop_account::DesktopAccount>>(Webview), ("webview"), "", pending) \
  X(open_sign_in_browser, async, Done(App, Text), ("app", "url"), "", pending) \
  X(show_license_window, async, Done(App), ("app"), " Open (or focus) the sign-in window and close the main window.", pending) \
  X(sign_in_native, async, R<Text>(App, Text, Text), ("app", "auth_url", "callback_scheme"), " Present the system sign-in sheet at `auth_url` and return the full callback URL.", pending)
// clang-format on
