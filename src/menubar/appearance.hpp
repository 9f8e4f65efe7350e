// The Dock icon choice.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace appearance {

struct DockIconChoice : named_type::Opaque {};
struct DockIconStatus : named_type::Opaque {};

// Applies the saved Dock icon choice on the main thread. This platform has no
// Dock, so there is nothing to apply; it never stops the start-up.
runtime::Task<void> restore(host::App& app);

}  // namespace appearance
