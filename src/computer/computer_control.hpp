// The Computer Use control decision and its epoch.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace computer::control {

struct ComputerControlEpoch : named_type::Opaque {};
struct ComputerControlStatus : named_type::Opaque {};

// The stored control decision. Until the helper link lands nothing stores one,
// so it is the default decision (Computer Use not paused).
support::Result<ComputerControlStatus> status(host::App& app);
// Mirrors the decision to the browser panel, the helper and the local service
// without waiting for them; none of them exists in this build.
void synchronize(host::App& app, ComputerControlStatus status);

}  // namespace computer::control
