// Live window sharing through the helper application.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "src/commands/named_type.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace computer::capture {

struct ComputerLiveStatus : named_type::Opaque {};

// On its first call initialises the helper link and window-capture support;
// later calls do nothing.
void initialize(host::App& app);

// The helper's "sharingSelected": the system picker's selection or refusal
// (null when the event carried none). Window selection handles it.
void helper_selected(nlohmann::json payload);
// The helper's "sharingStopped" (with the helper's control epoch) and
// "sharingInvalidated" (without): window sharing ended at that capture epoch.
// Stops live window sharing while `capture_epoch` is still the capture epoch.
support::Status stop_if_current(host::App& app, std::uint64_t capture_epoch);
void helper_stopped(std::uint64_t capture_epoch, std::optional<std::uint64_t> control_epoch);

}  // namespace computer::capture
