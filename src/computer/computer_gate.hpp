// What the modules below the control gate (computer_control) share of it: the
// permit that its commit hands out, and the report of a failed link that the
// Computer Use helper link, which the gate drives, makes. The gate defines the
// report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/guards/account_revision.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}  // namespace host

namespace computer::control {

// The gate held around an action's final step: while a permit lives no
// decision can change.
using Permit = license::PoisonMutex::Guard;

// The link failed at control epoch `epoch`: unless the gate already
// reconnects, it moves to a new epoch and refuses actions while reconnecting
// (control::unavailable), then mirrors the new status (control::synchronize).
void reconnect_if_current(host::App& app, std::uint64_t epoch, std::string message);
// The same as a task: the gate's file on the blocking pool, the mirroring awaited.
runtime::Task<void> reconnect_task(std::shared_ptr<host::App> app, std::uint64_t epoch, std::string message);

}  // namespace computer::control
