// Previews drawn by the helper application.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace computer::preview {

struct ComputerPreviewEvent : named_type::Opaque {};
struct ComputerPreviewPayload : named_type::Opaque {};

}  // namespace computer::preview
