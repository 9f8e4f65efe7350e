// What the modules below the control gate (computer_control) share of it: the
// permit that its commit hands out.
#pragma once

#include "src/guards/account_revision.hpp"

namespace computer::control {

// The gate held around an action's final step: while a permit lives no
// decision can change.
using Permit = license::PoisonMutex::Guard;

}  // namespace computer::control
