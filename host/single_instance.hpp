// One running instance per user: the first launch holds a lock in the user's
// runtime folder and listens on a Unix-domain socket beside it; a later launch
// finds the lock taken, hands its arguments and working directory to the
// running instance over the socket and exits.
//
// The folder is owner-only, and the running instance accepts a hand-over only
// from a peer of its own user (checked on the socket), bounded in size and time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace host::single_instance {

inline constexpr std::string_view kLockFile = "instance.lock";
inline constexpr std::string_view kSocketFile = "instance.sock";
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;

using HandOver = std::function<void(std::vector<std::string> args, std::string cwd)>;

// The running instance's claim: the lock and the listening socket. Destroying
// it stops listening, removes the socket and releases the lock.
class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // Starts accepting hand-overs on a thread of its own; `receive` runs there.
  void serve(HandOver receive);

  struct Impl;
  explicit Instance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// This launch went to the running instance, which acknowledged it.
struct HandedOver {};

struct Options {
  std::chrono::milliseconds hand_over_limit{5000};  // connect, send and acknowledgement
};

// Claims the instance in `dir`, or hands `args` and `cwd` to the instance that
// holds it. Fails when the folder cannot be made private, or when the running
// instance does not take the hand-over in time.
support::Result<std::variant<std::unique_ptr<Instance>, HandedOver>> claim(const std::filesystem::path& dir,
                                                                           const std::vector<std::string>& args,
                                                                           const std::string& cwd,
                                                                           Options options = {});

}  // namespace host::single_instance
