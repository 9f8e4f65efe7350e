// Live window sharing through the helper application: the process-wide
// sharing state (target, capture epoch, the user's stop, the project scope),
// the status every answer carries, and the command `computer_live`.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/commands/named_type.hpp"
#include "src/guards/account_revision.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace computer::capture {

struct ComputerLiveStatus : named_type::Opaque {};

inline constexpr std::size_t kOwnerLimit = 16'384;
inline constexpr const char* kScopeChanging = "Computer Use project is changing";
inline constexpr const char* kScopeChanged = "Computer Use project changed; the old preview request was cancelled";

// The sharing scope: the project the page declared last, and the project
// under which the current capture was started.
struct Scope {
  std::optional<std::string> owner;
  std::optional<std::string> capture_owner;
};

// SCOPE's lock and value: the value is read and written only under the lock,
// which is held for a comparison, a copy or an assignment and nothing else.
extern license::PoisonMutex SCOPE_LOCK;
extern Scope SCOPE;
// The scope revision: raised by one by every "scope" action.
extern std::atomic<std::uint64_t> SCOPE_VERSION;

// A project identity: 1 to 16,384 bytes with no NUL byte.
bool valid_owner(const std::string& owner);

// Whether `owner` and `revision` are still the scope's: nothing, or the
// "project changed" text (the "project is changing" text for a poisoned lock).
support::Status check_scope(const std::optional<std::string>& owner, std::uint64_t revision);

// Runs `work` when `owner` is given and is the scope's owner, the revision is
// still `revision` and, for a `visible` request, the user has not stopped
// sharing; otherwise answers `empty` and runs nothing.
support::Result<nlohmann::json> preview_in_scope(const std::optional<std::string>& owner, std::uint64_t revision,
                                                 bool visible,
                                                 const std::function<support::Result<nlohmann::json>()>& work,
                                                 nlohmann::json empty = nlohmann::json::array());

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
