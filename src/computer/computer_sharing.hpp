// Window sharing as the modules below it see it: the status every sharing
// answer and event carries, the capture epoch that numbers the generations of
// sharing and whether the user's own stop of sharing still holds. The control
// gate advances the epoch and clears the user's stop; window sharing
// (computer_capture) does everything else.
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

}  // namespace computer::capture
