// Short-lived tools as child processes of this one.
//
// `run` goes through support::process in a process group of its own, captures
// up to 16 MiB of each output and, at the time limit, kills the tool with
// everything it started. `spawn_detached` starts the tool by a double fork in a
// session of its own without a controlling terminal, with standard input,
// output and error on the null device and no other descriptor open.
#pragma once

#include "platform/tools/tools.hpp"

namespace platform::tools {

class LinuxTools final : public Tools {
 public:
  support::Result<Finished> run(const Command& command, std::chrono::milliseconds limit) override;
  support::Status spawn_detached(const Command& command) override;
};

}  // namespace platform::tools
