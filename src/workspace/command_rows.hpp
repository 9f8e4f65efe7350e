// The commands of the private workspace, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_location.hpp"

// clang-format off
#define ORVELLA_WORKSPACE_COMMANDS(X) \
  X(choose_private_workspace, sync, sign_in_window(private_storage::kSelectionWindowOnly), Done(Webview, Text, private_storage_location::Choice), ("webview", "id", "choice"), "", private_storage::choose_private_workspace) \
  X(private_storage_root, sync, own_window(private_storage::kOnlyApplicationWindows), R<Opt<Text>>(Webview), ("webview"), "", private_storage::private_storage_root) \
  X(private_workspace_options, sync, main_window(private_storage::kSettingsWindowsOnly), R<private_storage::WorkspaceOptions>(Webview), ("webview"), "", private_storage::private_workspace_options) \
  X(request_private_workspace_choice, async, main_window(private_storage::kSettingsWindowsOnly), Done(Webview), ("webview"), "", private_storage::request_private_workspace_choice)
// clang-format on
