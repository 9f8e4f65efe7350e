// Scripted tools for tests: each program answers what the test set for it, and
// every call is recorded. Running a program with no answer scripted fails as a
// tool that is not installed would; a detached start succeeds unless a failure
// is scripted for its program.
#pragma once

#include <map>
#include <mutex>

#include "platform/tools/tools.hpp"

namespace platform::tools {

class FakeTools final : public Tools {
 public:
  struct Call {
    Command command;
    std::optional<std::chrono::milliseconds> limit;  // none for a detached start
    bool operator==(const Call&) const = default;
  };

  // Scripting, per program (as the command names it).
  void answer(const std::string& program, support::Result<Finished> finished);
  void fail_detached(const std::string& program, std::optional<std::string> reason);

  // What was asked, in order.
  std::vector<Call> calls() const;

  support::Result<Finished> run(const Command& command, std::chrono::milliseconds limit) override;
  support::Status spawn_detached(const Command& command) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, support::Result<Finished>> answers_;
  std::map<std::string, std::string> detached_failures_;
  std::vector<Call> calls_;
};

}  // namespace platform::tools
