// SSH port forwards to remote instances of the local service.
// Managed states here are filled in by the module that owns them.
#pragma once

namespace ssh {

// Managed state; registered by its owner.
struct SshState {};

}  // namespace ssh
