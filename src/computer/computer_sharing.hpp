// Window sharing as the modules below it see it: the status every sharing
// answer and event carries, the capture epoch that numbers the generations of
// sharing, whether the user's own stop of sharing still holds, the stop of one
// generation (the control gate asks for it when a pause ends sharing) and the
// helper's sharing events (the helper link hands them up). The control gate
// advances the epoch and clears the user's stop; window sharing
// (computer_capture) does everything else and defines the three operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/computer/computer.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}  // namespace host

namespace computer::capture {

enum class ComputerLivePhase { live, starting, paused, stopped };
BOOST_DESCRIBE_ENUM(ComputerLivePhase, live, starting, paused, stopped)
enum class ComputerLivePauseReason { minimized, unavailable, locked, permission, closed, user };
BOOST_DESCRIBE_ENUM(ComputerLivePauseReason, minimized, unavailable, locked, permission, closed, user)

// The answer of every sharing request and the payload of the sharing events:
// twelve members in this order, all always written (absent values as null).
struct ComputerLiveStatus {
  std::optional<std::string> owner = std::nullopt;
  std::uint64_t epoch = 0;
  bool active = false;
  bool starting = false;
  std::uint32_t revision = 0;
  std::optional<std::uint32_t> window_id = std::nullopt;
  // The latest frame as a PNG data URL; never logged.
  std::optional<std::string> image = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<ComputerApplication> application = std::nullopt;
  ComputerLivePhase phase = ComputerLivePhase::stopped;
  std::optional<ComputerLivePauseReason> pause_reason = std::nullopt;
  bool recoverable = false;
  bool operator==(const ComputerLiveStatus&) const = default;

  // Whether the capture still runs or can continue by itself.
  bool running() const { return active || starting || recoverable; }
};
BOOST_DESCRIBE_STRUCT(ComputerLiveStatus, (),
                      (owner, epoch, active, starting, revision, window_id, image, error, application, phase,
                       pause_reason, recoverable))

// The capture epoch (numbers the generations of window sharing) and whether the
// user's own stop of sharing still holds.
extern std::atomic<std::uint64_t> EPOCH;
extern std::atomic<bool> USER_STOPPED;

// Stops sharing while `capture_epoch` is still the capture epoch and, once
// stopped, tells every window (kStoppedEvent). The task for tasks; the call for
// threads off the runtime (computer_tasks::block_on).
runtime::Task<support::Result<ComputerLiveStatus>> stop_if_current_task(std::shared_ptr<host::App> app,
                                                                        std::uint64_t capture_epoch);
support::Result<ComputerLiveStatus> stop_if_current(host::App& app, std::uint64_t capture_epoch);

// The helper's "sharingStopped" (with the helper's control epoch) and
// "sharingInvalidated" (without), as the helper link hands them up: window
// sharing ended at that capture epoch. Returns at once; the work runs as a
// task of Computer Use.
void helper_stopped(std::uint64_t capture_epoch, std::optional<std::uint64_t> control_epoch);
// The helper's "sharingSelected" (null when the event carried none): a
// refusal is announced at once, a choice starts sharing in a task of Computer Use.
void helper_selected(nlohmann::json payload);

}  // namespace computer::capture
