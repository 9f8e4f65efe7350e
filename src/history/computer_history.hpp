// The local text history of allowed applications.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace computer_history {

struct ComputerHistoryStatus : named_type::Opaque {};

// Managed state of the computer history, registered by the start-up with no
// history runtime yet.
class ComputerHistoryState {
 public:
  // Restarts the recorder when the saved preferences enable it. Without a
  // student data folder there is nothing to restore.
  runtime::Task<support::Status> restore(host::App& app);
  // Stops sampling and closes the history store.
  runtime::Task<support::Status> shutdown();
};

}  // namespace computer_history
