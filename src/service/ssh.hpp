// SSH port forwards to remote instances of the local service.
#pragma once

namespace ssh {

// Managed state: the table of port-forward connections, empty at start.
class SshState {
 public:
  // Stops every port-forward process; none is started by this build yet.
  void cleanup() {}
};

}  // namespace ssh
