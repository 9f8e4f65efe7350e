// The commands of the menu bar and appearance, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/menubar/appearance.hpp"
#include "src/menubar/material.hpp"
#include "src/menubar/menu_bar.hpp"

// clang-format off
#define ORVELLA_MENUBAR_COMMANDS(X) \
  X(computer_menu_ack, sync, computer_access, Done(App, Webview, Text), ("app", "webview", "id"), "", menu_bar::computer_menu_ack) \
  X(computer_menu_pending, sync, computer_access, R<List<menu_bar::ComputerMenuAction>>(App, Webview), ("app", "webview"), "", menu_bar::computer_menu_pending) \
  X(computer_menu_update, sync, computer_access, Done(App, Webview, menu_bar::ComputerMenuUpdate), ("app", "webview", "input"), "", menu_bar::computer_menu_update) \
  X(dock_icon_status, async, appearance::kIconCaller, R<appearance::DockIconStatus>(App, Webview), ("app", "webview"), "", appearance::dock_icon_status) \
  X(dock_icon_update, async, appearance::kIconCaller, R<appearance::DockIconStatus>(App, Webview, appearance::DockIconChoice), ("app", "webview", "choice"), "", appearance::dock_icon_update) \
  X(sidebar_material_status, async, material::kMaterialCaller, R<material::MaterialStatus>(App, Webview), ("app", "webview"), "", material::sidebar_material_status) \
  X(sidebar_material_update, async, material::kMaterialCaller, R<material::MaterialStatus>(App, Webview, bool, material::MaterialMode), ("app", "webview", "enabled", "mode"), "", material::sidebar_material_update)
// clang-format on
