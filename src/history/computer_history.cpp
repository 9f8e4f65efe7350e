#include "src/history/computer_history.hpp"

namespace computer_history {

runtime::Task<support::Status> ComputerHistoryState::restore(host::App&) { co_return support::ok(); }

runtime::Task<support::Status> ComputerHistoryState::shutdown() { co_return support::ok(); }

}  // namespace computer_history
