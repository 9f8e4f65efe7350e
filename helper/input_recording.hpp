// The recording poster of the fake facilities: nothing reaches a display;
// every posted step, released button and focus change is kept in order for
// the test to read.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "helper/input.hpp"

namespace computer_use_helper {

class RecordingInput final : public Input {
 public:
  struct Posted {
    InputDelivery delivery;
    std::vector<ComputerInputEvent> events;
  };

  explicit RecordingInput(bool allowed = true) : allowed_(allowed) {}

  bool allowed() override;
  support::Status post(const InputDelivery& delivery, std::span<const ComputerInputEvent> events) override;
  void release_left(ComputerInputPoint point) override;

  // Scripting: whether posting is allowed; a refusal for the next posts (none: post again).
  void set_allowed(bool allowed);
  void refuse(std::optional<std::string> why);

  std::vector<Posted> posted() const;
  std::vector<ComputerInputPoint> releases() const;

 private:
  mutable std::mutex mutex_;
  bool allowed_;
  std::optional<std::string> refusal_;
  std::vector<Posted> posted_;
  std::vector<ComputerInputPoint> releases_;
};

}  // namespace computer_use_helper
