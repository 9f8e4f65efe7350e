// Sandboxed views of MCP apps.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace mcp_app {

struct Policy : named_type::Opaque {};

// Managed state; registered by its owner.
struct Sandbox {};

}  // namespace mcp_app
