/*
 * Replays scripted results from maps keyed by the program name exactly as the command gives it.
 * Starts are recorded before the lookup, so a call that fails is in the record too. One mutex
 * guards the scripts and the record, so tests may script from one thread while another runs tools.
 */
#include "platform/tools/tools_fake.hpp"

namespace platform::tools {

namespace {
constexpr const char* kNotInstalled = "No such file or directory";
}

void FakeTools::answer(const std::string& program, support::Result<Finished> finished) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(program, std::move(finished));
}

// A null reason removes the scripted failure, so later detached starts of the program succeed
// again.
void FakeTools::fail_detached(const std::string& program, std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  if (reason)
    detached_failures_.insert_or_assign(program, std::move(*reason));
  else
    detached_failures_.erase(program);
}

std::vector<FakeTools::Call> FakeTools::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

support::Result<Finished> FakeTools::run(const Command& command, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  calls_.push_back({command, limit});
  const auto it = answers_.find(command.program);
  if (it == answers_.end()) return support::fail(kNotInstalled);
  return it->second;
}

support::Status FakeTools::spawn_detached(const Command& command) {
  std::lock_guard lock(mutex_);
  calls_.push_back({command, std::nullopt});
  if (const auto it = detached_failures_.find(command.program); it != detached_failures_.end())
    return support::fail(it->second);
  return support::ok();
}

}  // namespace platform::tools
