// The menu-bar menu of Computer Use tasks and controls.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <optional>
#include <string>

#include "src/named_type.hpp"
#include "support/json.hpp"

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

}  // namespace menu_bar
