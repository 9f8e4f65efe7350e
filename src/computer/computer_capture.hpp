// Live window sharing through the helper application.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace host {
class App;
}

namespace computer::capture {

struct ComputerLiveStatus : named_type::Opaque {};

// On its first call initialises the helper link and window-capture support;
// later calls do nothing.
void initialize(host::App& app);

}  // namespace computer::capture
