// The commands of the account session, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include <cstdint>

#include "src/account/aswebauth.hpp"
#include "src/account/desktop_account.hpp"
#include "src/account_store/license.hpp"
#include "src/account/license_gate.hpp"
#include "src/account_store/license_gateway.hpp"
#include "src/account/oauth_loopback.hpp"
#include "src/account/sign_in_browser.hpp"
#include "src/commands/row.hpp"

// clang-format off
#define ORVELLA_ACCOUNT_COMMANDS(X) \
  X(get_device_id, sync, any, R<Text>(App), ("app"), " The per-install device id that binds the account token to this device.", license::get_device_id) \
  X(get_license_context, sync, any, R<license::LicenseContext>(), (), " The device id and the current account revision, which let a delayed sign-in callback see that the account was replaced.", license::get_license_context_command) \
  X(get_license_status, sync, any, license::LicenseStatus(), (), " Whether a non-empty account token is stored locally, without asking the account service.", license::get_license_status) \
  X(get_license_token, sync, any, Opt<Text>(), (), " The stored account token (empty when signed out).", license::get_license_token_command) \
  X(save_gateway_token_if_current, sync, any, Done(Secret, Text), ("gateway_token", "expected_revision"), " Store the gateway token of a completed sign-in, only while the account revision still equals `expected_revision`.", license::save_gateway_token_if_current) \
  X(save_license, sync, any, Done(Secret), ("license_token"), " Store the account token that the account service minted after the browser sign-in.", license::save_license) \
  X(save_license_if_current, sync, any, R<Text>(Secret, Text), ("license_token", "expected_revision"), "", license::save_license_if_current_command) \
  X(start_oauth_loopback, sync, any, R<std::uint16_t>(App), ("app"), " Open the loopback callback listener for a browser sign-in and return its port.", license::start_oauth_loopback) \
  X(clear_license, async, any, Done(App), ("app"), " Clear the stored license token (logout).", license::clear_license) \
  X(complete_activation_if_current, async, any, Done(App, Text), ("app", "expected_revision"), "", license_gate::complete_activation_if_current) \
  X(get_desktop_account, async, main_window(desktop_account::kWorkbenchOnly), R<Opt<desktop_account::DesktopAccount>>(Webview), ("webview"), "", desktop_account::get_desktop_account) \
  X(open_sign_in_browser, async, any, Done(App, Text), ("app", "url"), "", sign_in_browser::open_sign_in_browser) \
  X(show_license_window, async, any, Done(App), ("app"), " Open (or focus) the sign-in window and close the main window.", license_gate::show_license_window) \
  X(sign_in_native, async, any, R<Text>(App, Text, Text), ("app", "auth_url", "callback_scheme"), " Present the system sign-in sheet at `auth_url` and return the full callback URL.", aswebauth::sign_in_native)
// clang-format on
