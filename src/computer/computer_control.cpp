#include "src/computer/computer_control.hpp"

namespace computer::control {

support::Result<ComputerControlStatus> status(host::App&) { return ComputerControlStatus{}; }

void synchronize(host::App&, ComputerControlStatus) {}

}  // namespace computer::control
