// The local service's process group: the handle the rest of the core holds
// (`cli::CommandChild`) and the stream of what the group writes and how it ends.
//
//   auto started = TRY(cli::start_group(options));   // leader of a new group
//   while (auto event = co_await started.events.next()) { ... }
//   started.child.kill();                             // the supervisor kills the group
//
// One start is a supervised child on the runtime (`support::process::Supervised`):
// a reader task per pipe and the supervisor task, which awaits the leader's exit
// on its pidfd (or a kill request), kills what is left of the group before it
// collects the leader, lets the readers drain the pipes while lines keep coming,
// and then sends the termination; the stream ends after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/process.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace cli {

// The user name the local service's server takes with its password (Basic authorization).
inline constexpr std::string_view kServerUsername = "ridavavoviz";

// How the group's leader ended: its exit code, or the signal that ended it.
struct TerminatedPayload {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool operator==(const TerminatedPayload&) const = default;
};

// "code=Some(1) signal=None"
std::string describe(const TerminatedPayload& payload);

struct StdoutLine {
  std::string line;
};
struct StderrLine {
  std::string line;
};
struct ReadError {
  std::string text;
};
// One event of the group's output: a line of standard output or standard
// error (without its line ending), a read or wait failure, or the end.
using CommandEvent = std::variant<StdoutLine, StderrLine, ReadError, TerminatedPayload>;

// Lines longer than this are cut at a character boundary and end with kLineCut.
inline constexpr std::size_t kMaxLine = 1024 * 1024;
inline constexpr std::string_view kLineCut = " [line cut]";
// The stream holds at most this many events; the readers wait while it is full.
inline constexpr std::size_t kEventCapacity = 256;

namespace detail {
struct EventQueue;
struct ChildShared;
struct HandleToken;
}  // namespace detail

// The receiving end of a start's events, for one consumer. A filter may consume
// events (answer nullopt) or pass them on.
class EventStream {
 public:
  using Filter = std::function<std::optional<CommandEvent>(CommandEvent)>;
  explicit EventStream(std::shared_ptr<detail::EventQueue> queue);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();  // the readers stop once nobody receives

  // The next event that passes the filter; nullopt when the stream has ended.
  runtime::Task<std::optional<CommandEvent>> next();
  void set_filter(Filter filter) { filter_ = std::move(filter); }

 private:
  std::shared_ptr<detail::EventQueue> queue_;
  Filter filter_;
};

// The handle of one started process group. Copies share the kill request and
// the exit state; when the last copy is gone the supervisor stops listening for
// kill requests (the group keeps running).
class CommandChild {
 public:
  CommandChild(std::shared_ptr<detail::HandleToken> token, std::optional<std::uint32_t> pid);

  // Only the supervisor sets it, once the leader has been collected.
  bool has_exited() const;
  // Queues one kill request for the supervisor without waiting; "no available
  // capacity" while one is queued and not taken, "channel closed" once the
  // supervisor has finished.
  support::Status kill() const;
  // Unless the leader was collected already: queues a kill request and sends
  // SIGKILL to the whole group at once. Never fails.
  void kill_now() const;

  // The account revision the process was started under.
  support::Result<std::string> revision() const;
  // Fails unless the process was started under `revision` and has not exited.
  support::Status authorize(std::string_view revision) const;
  void set_revision(std::string revision) { revision_ = std::move(revision); }

  std::optional<std::uint32_t> pid() const { return pid_; }
  // True when both handles belong to the same start.
  bool same_process(const CommandChild& other) const { return shared_ == other.shared_; }

 private:
  std::shared_ptr<detail::ChildShared> shared_;
  std::shared_ptr<detail::HandleToken> token_;
  std::optional<std::string> revision_;
  std::optional<std::uint32_t> pid_;
};

inline constexpr std::string_view kNoOwnership = "The local service has no recorded spawn ownership. Restart Orvella.";
inline constexpr std::string_view kNotOwned =
    "The local service belongs to another sign-in or has stopped. Restart Orvella.";

struct StartedGroup {
  CommandChild child;
  EventStream events;
};

// Starts `options` as the leader of a new process group with standard input
// from /dev/null and both output streams read into the event stream.
support::Result<StartedGroup> start_group(support::process::Options options);

// A process as /proc shows it.
struct ProcessEntry {
  std::uint32_t pid = 0;
  char state = 0;  // 'Z' for a zombie
  long group = 0;
};
// Every process of the system; none when /proc cannot be read.
std::optional<std::vector<ProcessEntry>> list_processes();

// True when no live process other than zombies (and the leader) is left in
// the group `group`.
bool group_finished(std::uint32_t group);

}  // namespace cli
