// The menu-bar menu of Computer Use tasks and controls.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/commands/named_type.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace menu_bar {

struct ComputerMenuDestination : named_type::Opaque {};
struct ComputerMenuUpdate : named_type::Opaque {};

// A menu choice that the page is to carry out; payload of "computer-menu-action".
struct ComputerMenuAction {
  std::string id;
  ComputerMenuDestination action;
  std::optional<std::string> bundle_id;
  std::optional<std::string> task_id;
};
BOOST_DESCRIBE_STRUCT(ComputerMenuAction, (), (id, action, bundle_id, task_id))

// Managed menu data; registered at its default by the set-up hook.
struct ComputerMenuState {
  bool update_seen = false;
  std::optional<std::string> account_revision;
  std::vector<ComputerMenuAction> queued;
};

namespace native {
// Creates the menu-bar status item ("orvella-menu-bar", tooltip "Orvella
// Edu"). This platform's headless host has no status area: nothing is created.
support::Status setup(host::App& app);
}  // namespace native

}  // namespace menu_bar
