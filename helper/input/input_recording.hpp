// The recording poster of the fake facilities: nothing reaches a display;
// every posted step, released button and focus change is kept in order for
// the test to read. Given a record file, it also appends each of them there
// as one JSON line, written at once, so a test outside the helper reads what
// was posted:
//   {"type":"focus","pid":812,"window":4194310}              the target's window gets the focus
//   {"type":"step","pid":812,"window":4194310,"number":3,"activate":true,
//    "events":[{"kind":"down","x":10,"y":20,"right":false}, ...]}
//   {"type":"focusBack"}                                     the focus goes back
//   {"type":"release","x":10,"y":20}                         a held left button let go
// Event kinds: "move" {x, y, held}, "down"/"up" {x, y, right}, "unicode"
// {text (UTF-8)}, "key" {code, flags}, "scroll" {x, y, dx, dy}.
// Given a manual clock and a step duration, each posted step moves the clock
// on by that much (a scripted desktop whose input takes time).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/input/input.hpp"
#include "support/clock.hpp"
#include "support/fd.hpp"

namespace computer_use_helper::input_recording {

using Json = nlohmann::json;

class RecordingInput final : public input::Input {
 public:
  struct Posted {
    input::InputDelivery delivery;
    std::vector<input_plan::ComputerInputEvent> events;
  };

  struct Options {
    bool allowed = true;
    // An absolute path; opened for appending (created 0600, links not followed).
    std::optional<std::filesystem::path> record;
    std::shared_ptr<support::ManualClock> clock;
    std::chrono::nanoseconds step{0};
  };

  explicit RecordingInput(bool allowed = true) : allowed_(allowed) {}
  // Fails when the record file cannot be opened.
  static support::Result<std::shared_ptr<RecordingInput>> make(Options options);

  bool allowed() override;
  support::Status post(const input::InputDelivery& delivery,
                       std::span<const input_plan::ComputerInputEvent> events) override;
  void release_left(input_action::ComputerInputPoint point) override;

  // Scripting: whether posting is allowed; a refusal for the next posts (none: post again).
  void set_allowed(bool allowed);
  void refuse(std::optional<std::string> why);

  std::vector<Posted> posted() const;
  std::vector<input_action::ComputerInputPoint> releases() const;

 private:
  void record_locked(const Json& line);

  mutable std::mutex mutex_;
  bool allowed_;
  std::optional<std::string> refusal_;
  std::vector<Posted> posted_;
  std::vector<input_action::ComputerInputPoint> releases_;
  support::UniqueFd record_;
  std::shared_ptr<support::ManualClock> clock_;
  std::chrono::nanoseconds step_{0};
};

// The events of a step as the record writes them.
Json recorded_events(std::span<const input_plan::ComputerInputEvent> events);

}  // namespace computer_use_helper::input_recording
