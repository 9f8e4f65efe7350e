// The Computer Use control decision and its epoch: one process-wide gate that
// holds whether Computer Use is paused and the epoch that numbers decisions,
// kept in "computer-control.json" in the application data directory. A new
// epoch makes every Computer Use action still waiting on an older one fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/commands/named_type.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace computer::control {

// Carries the epoch as JSON, a safe integer.
struct ComputerControlEpoch : named_type::Opaque {};
// {"paused": bool, "epoch": epoch, "error": text or null}.
struct ComputerControlStatus : named_type::Opaque {};

// The largest epoch a page can hold exactly as a number (2^53 - 1).
inline constexpr std::uint64_t kMaxEpoch = 9007199254740991ULL;
inline constexpr std::string_view kFileName = "computer-control.json";
inline constexpr std::string_view kStateEvent = "orvella:computer-control-state";

struct Decision {
  bool paused = false;
  std::uint64_t epoch = 0;
  std::optional<std::string> error = {};
  bool operator==(const Decision&) const = default;
};

ComputerControlStatus to_status(const Decision& decision);
// The compact JSON form, keys in the order paused, epoch, error.
std::string encode(const Decision& decision);
// Reads the file's form: "paused" and "epoch" required, "error" optional, no
// other key, nothing but white space after the object.
support::Result<Decision> decode(std::string_view text);

// The current epoch, and the authority word (epoch * 2, + 1 while paused or
// reconnecting), readable without the gate's lock; refreshed whenever the gate
// publishes.
extern std::atomic<std::uint64_t> EPOCH;
extern std::atomic<std::uint64_t> AUTHORITY;

// "computer-control.json" in the application data directory.
support::Result<std::filesystem::path> path(host::App& app);
// Saves the decision atomically, creating the directory.
support::Status persist(const std::filesystem::path& file, const Decision& decision);

// The stored control decision (loaded from its file on first use; without a
// file, not paused at epoch 0).
support::Result<ComputerControlStatus> status(host::App& app);

// Starts a new epoch: paused true or false, or none to keep the pause state.
// With an expected epoch the change applies only while that epoch is current
// (a pause: while it lies between the epoch of the decision in force and the
// current one); otherwise nothing changes and the current status is answered.
// An applied change is saved, sent to the pages as "orvella:computer-control-state"
// and mirrored (synchronize).
support::Result<ComputerControlStatus> change(host::App& app, std::optional<bool> paused,
                                              std::optional<std::uint64_t> expected);

// The helper link failed (`reason`) while `epoch` was current: the gate
// refuses Computer Use and, with `reconnecting`, waits for the link to come
// back. Answers the new status to mirror, or none. For now it only logs the
// failure; the full gate comes with the control commands.
std::optional<ComputerControlStatus> unavailable(host::App& app, std::uint64_t epoch, std::string reason,
                                                 bool reconnecting);

// Mirrors the decision to the browser panel, the helper and the local service
// without waiting for them; none of them exists in this build.
void synchronize(host::App& app, ComputerControlStatus status);

}  // namespace computer::control
