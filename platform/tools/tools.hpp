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
};

struct Finished {
  std::optional<int> exit_status;  // none when a signal ended the tool
  bool timed_out = false;          // killed because it ran past its limit
  std::string out;
  std::string err;
};

// Runs the tool (through support::process, in a process group of its own) with
// standard input on the null device and both outputs captured, up to 16 MiB each.
// A tool still running after `limit` is killed with everything it started and
// reported as timed out. Fails only when the tool cannot be started (the
// system's description).
support::Result<Finished> run(const Command& command, std::chrono::milliseconds limit);

// Starts the tool fully detached: standard input, output and error on the null
// device, a session of its own without a controlling terminal, only those three
// descriptors open. It is never waited for; only a failure to start it (program
// not found, exec refused) is reported, as the system's description.
support::Status spawn_detached(const Command& command);

}  // namespace platform::tools
