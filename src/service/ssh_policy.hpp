// What an SSH port forward may be asked to do.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace ssh::policy {

struct SshConnection : named_type::Opaque {};
struct SshInput : named_type::Opaque {};

}  // namespace ssh::policy
