// The embedded browser panel beside the workspace.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <string>

#include "src/commands/named_type.hpp"
#include "support/json.hpp"

namespace browser_panel {

struct BrowserBounds : named_type::Opaque {};
struct BrowserCaptureContext : named_type::Opaque {};

// Payload of the "browser-panel-open-requested" event: the page an agent asked
// for while no panel existed.
struct BrowserPanelOpenRequested {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(BrowserPanelOpenRequested, (), (url))

// Managed state; registered by its owner.
struct BrowserPanelState {};

}  // namespace browser_panel
