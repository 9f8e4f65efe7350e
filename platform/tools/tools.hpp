// Short-lived system tools: run one to its end with its output captured and a
// time limit, or start one fully detached (an opener the caller never waits for).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace platform::tools {

struct Command {
  std::string program;  // an absolute path, or a name looked up in PATH
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

struct Finished {
  std::optional<int> exit_status;  // none when a signal ended the tool
  bool timed_out = false;          // killed because it ran past its limit
  std::string out;
  std::string err;
};

class Tools {
 public:
  virtual ~Tools() = default;

  // Runs the tool to its end with standard input on the null device and both
  // outputs captured. A tool still running after `limit` is killed with
  // everything it started and reported as timed out. Fails only when the tool
  // cannot be started (the system's description).
  virtual support::Result<Finished> run(const Command& command, std::chrono::milliseconds limit) = 0;

  // Starts the tool fully detached and never waits for it. Only a failure to
  // start it (program not found, exec refused) is reported, as the system's
  // description.
  virtual support::Status spawn_detached(const Command& command) = 0;
};

}  // namespace platform::tools
