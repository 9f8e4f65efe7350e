// The commands that let the agent see another application before and after it
// acts: `computer_inspect` reads the focused window's controls and saves them
// for a later action, `computer_observe` waits for the application's change
// notifications and then reads it again.
//
// Both admit like an action (the calling window, the control ticket, the
// application's access for control), then run their blocking step on Computer
// Use's own pool holding the action gate, repeating the ticket and access
// checks (the inspection check) before and after every step that reads the
// other application.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/computer/computer.hpp"
#include "src/computer/control/computer_control.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer {

inline constexpr std::string_view kInspectionIncomplete = "Application inspection did not complete";
inline constexpr std::string_view kObservationIncomplete = "Application observation did not complete";
inline constexpr std::string_view kObservationRange = "Observation must last between 100 and 10000 milliseconds";
inline constexpr std::uint32_t kShortestObservation = 100;
inline constexpr std::uint32_t kLongestObservation = 10000;

// Command `computer_inspect`: the focused window of the running application
// `bundle_id`, in front or not.
runtime::Task<support::Result<ComputerInspection>> computer_inspect(
    host::App& app, std::shared_ptr<host::Webview> webview, std::string bundle_id,
    std::optional<control::ComputerControlEpoch> expected_epoch);

// Command `computer_observe`: `timeout_ms` (100 to 10000, checked before
// anything else after the caller) of listening, then an inspection.
runtime::Task<support::Result<ComputerObservation>> computer_observe(
    host::App& app, std::shared_ptr<host::Webview> webview, std::string bundle_id, std::uint32_t timeout_ms,
    std::optional<control::ComputerControlEpoch> expected_epoch);

}  // namespace computer
