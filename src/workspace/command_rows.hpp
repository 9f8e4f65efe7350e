// The commands of the private workspace, one row each:
//   X(name, mode, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_location.hpp"

// clang-format off
#define ORVELLA_WORKSPACE_COMMANDS(X) \
  X(choose_private_workspace, sync, Done(Webview, Text, private_storage_location::Choice), ("webview", "id", "choice"), "", pending) \
  X(private_storage_root, sync, R<Opt<Text>>(Webview), ("webview"), "", pending) \
  X(private_workspace_options, sync, R<private_storage::WorkspaceOptions>(Webview), ("webview"), "", pending) \
  X(request_private_workspace_choice, async, Done(Webview), ("webview"), "", pending)
// clang-format on
