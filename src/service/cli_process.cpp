#include "src/service/cli_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/channel.hpp"
#include "support/process_supervised.hpp"
#include "support/utf8.hpp"

namespace cli {

using namespace std::chrono_literals;

namespace {
// After the exit, the readers go on delivering what the group wrote for as long
// as lines keep reaching the stream; they are stopped once none has for
// kDrainLimit (a pipe held open by a process outside the group, or a consumer
// that stopped reading), and at the latest after kDrainCap.
constexpr auto kDrainLimit = 1s;
constexpr auto kDrainCap = 30s;

std::string optional_number(const std::optional<std::int32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}
}  // namespace

std::string describe(const TerminatedPayload& payload) {
  return "code=" + optional_number(payload.code) + " signal=" + optional_number(payload.signal);
}

namespace detail {

// The receiving end of the start's event channel (readers and supervisor send).
struct EventQueue {
  explicit EventQueue(runtime::ChannelReceiver<CommandEvent> r) : receiver(std::move(r)) {}
  runtime::ChannelReceiver<CommandEvent> receiver;
};

// What every handle of one start shares with its supervisor.
struct ChildShared {
  std::optional<std::uint32_t> pid;
  std::mutex exit_mutex;  // held across the group kill and collection
  bool exited = false;
  std::mutex kill_mutex;
  bool kill_queued = false;
  bool supervisor_finished = false;
};

// Shared by the copies of a handle. A kill request moves `wake` on; its end,
// with the last handle, tells the supervisor to stop listening.
struct HandleToken {
  HandleToken(std::shared_ptr<ChildShared> s, runtime::WatchSender<int> w) : shared(std::move(s)), wake(std::move(w)) {}
  std::shared_ptr<ChildShared> shared;
  runtime::WatchSender<int> wake;
};

}  // namespace detail

// ---- the stream -------------------------------------------------------------

EventStream::EventStream(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&& other) noexcept = default;
EventStream::~EventStream() = default;

runtime::Task<std::optional<CommandEvent>> EventStream::next() {
  auto q = queue_;
  if (!q) co_return std::nullopt;
  for (;;) {
    auto received = q->receiver.recv();
    auto event = co_await std::move(received);
    if (!event) co_return std::nullopt;
    if (!filter_) co_return event;
    if (auto passed = filter_(std::move(*event))) co_return passed;
  }
}

// ---- the handle -----------------------------------------------------------------

CommandChild::CommandChild(std::shared_ptr<detail::HandleToken> token, std::optional<std::uint32_t> pid)
    : shared_(token->shared), token_(std::move(token)), pid_(pid) {}

bool CommandChild::has_exited() const {
  std::lock_guard lock(shared_->exit_mutex);
  return shared_->exited;
}

support::Status CommandChild::kill() const {
  {
    std::lock_guard lock(shared_->kill_mutex);
    if (shared_->supervisor_finished) return support::fail("channel closed");
    if (shared_->kill_queued) return support::fail("no available capacity");
    shared_->kill_queued = true;
  }
  token_->wake.send(1);
  return support::ok();
}

void CommandChild::kill_now() const {
  std::lock_guard lock(shared_->exit_mutex);
  if (shared_->exited) return;
  (void)kill();
  if (pid_) (void)::killpg(static_cast<pid_t>(*pid_), SIGKILL);
}

support::Result<std::string> CommandChild::revision() const {
  if (!revision_) return support::fail(std::string(kNoOwnership));
  return *revision_;
}

support::Status CommandChild::authorize(std::string_view revision) const {
  if (!revision_) return support::fail(std::string(kNoOwnership));
  if (*revision_ != revision || has_exited()) return support::fail(std::string(kNotOwned));
  return support::ok();
}

// ---- the group ----------------------------------------------------------------------

std::optional<std::vector<ProcessEntry>> list_processes() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<ProcessEntry> out;
  // Processes come and go while the folder is read: never the throwing increment.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;  // gone meanwhile
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    ProcessEntry process;
    long ppid = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &process.state, &ppid, &process.group) != 3)
      return std::nullopt;
    process.pid = static_cast<std::uint32_t>(std::stoul(name));
    out.push_back(process);
  }
  return out;
}

bool group_finished(std::uint32_t group) {
  const auto processes = list_processes();
  if (!processes) return false;
  return std::none_of(processes->begin(), processes->end(), [group](const ProcessEntry& p) {
    return p.pid != group && p.state != 'Z' && p.group == static_cast<long>(group);
  });
}

namespace {

using support::process::ExitStatus;
using support::process::Supervised;

std::string errno_text(int err) { return std::strerror(err); }

// Once the leader has ended, the rest of its group is killed before the leader
// is collected (its id stays reserved until then). Runs under the exit-state lock.
support::Result<ExitStatus> end_group(Supervised& child, detail::ChildShared& shared) {
  std::lock_guard lock(shared.exit_mutex);
  if (shared.pid && ::killpg(static_cast<pid_t>(*shared.pid), SIGKILL) != 0) {
    const int err = errno;
    if (err == EPERM) {
      if (!group_finished(*shared.pid))
        return support::fail("cannot kill the local service process group: " + errno_text(err));
    } else if (err != ESRCH) {
      return support::fail("cannot kill the local service process group: " + errno_text(err));
    }
  }
  auto status = child.reap();
  if (status) shared.exited = true;
  return status;
}

TerminatedPayload payload_of(const ExitStatus& status) {
  TerminatedPayload out;
  if (status.code)
    out.code = *status.code;
  else if (status.signal)
    out.signal = *status.signal;
  return out;
}

// A cut line: what fits, without a character the cut split, and the marker.
std::string cut_line(std::string text) {
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const auto first = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (text.size() - (lead - 1) < length) text.resize(lead - 1);
  }
  return text + std::string(kLineCut);
}

struct Readers {
  std::atomic<std::uint64_t> delivered{0};  // lines that reached the stream
};

// The reader's copy of `alive` goes with it: the watch closes once both readers have ended.
runtime::Task<void> read_pipe(support::process::Pipe pipe, bool is_stdout, runtime::ChannelSender<CommandEvent> events,
                              std::shared_ptr<Readers> readers, [[maybe_unused]] runtime::WatchSender<int> alive) {
  support::process::PipeLines lines(std::move(pipe), kMaxLine, support::process::LongLine::cut);
  for (;;) {
    auto next = lines.next();
    auto read = co_await std::move(next);
    if (!read) {
      auto failed = events.send(ReadError{read.error()});
      co_await std::move(failed);
      co_return;
    }
    if (!*read) co_return;
    std::string line = std::move((*read)->text);
    if ((*read)->cut) {
      line = cut_line(std::move(line));
    } else if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // A stray byte (a Latin-1 file name in a log line) must not end the
    // reading: the service would die of SIGPIPE on its next write.
    if (!support::utf8::valid(line)) line = support::utf8::lossy(line);
    auto sent = is_stdout ? events.send(StdoutLine{std::move(line)}) : events.send(StderrLine{std::move(line)});
    if (!co_await std::move(sent)) co_return;
    readers->delivered.fetch_add(1, std::memory_order_relaxed);
  }
}

// Ends once every reader has (the watch closes with its last sender).
runtime::Task<void> readers_ended(runtime::WatchReceiver<int> alive) {
  for (;;) {
    auto changed = alive.changed();
    if (!co_await std::move(changed)) co_return;
  }
}

// Waits for the leader's exit, taking one kill request meanwhile; gives the
// leader's status once the group is gone, or why it could not be watched.
runtime::Task<support::Result<ExitStatus>> await_exit(Supervised& child, detail::ChildShared& shared,
                                                      runtime::WatchReceiver<int> kills) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool listening = true;
  for (;;) {
    support::Status ended;
    if (listening) {
      auto exit = child.exited();
      auto request = kills.changed();
      auto outcome = co_await (std::move(exit) || std::move(request));
      if (outcome.index() == 1) {
        if (!std::get<1>(outcome)) {
          listening = false;  // every handle is gone
          continue;
        }
        bool take = false;
        {
          std::lock_guard lock(shared.kill_mutex);
          take = std::exchange(shared.kill_queued, false);
        }
        if (take) {
          listening = false;
          (void)child.child().kill_group(SIGKILL);
        }
        continue;
      }
      ended = std::get<0>(std::move(outcome));
    } else {
      auto exit = child.exited();
      ended = co_await std::move(exit);
    }
    if (!ended) co_return support::fail("cannot look at the local service process: " + ended.error());
    co_return end_group(child, shared);
  }
}

runtime::Task<void> supervise(Supervised child, std::shared_ptr<detail::ChildShared> shared,
                              runtime::WatchReceiver<int> kills, runtime::ChannelSender<CommandEvent> events,
                              std::shared_ptr<Readers> readers, runtime::WatchReceiver<int> alive) {
  const auto clock = support::Clock::system();
  CommandEvent last;
  auto waited = await_exit(child, *shared, std::move(kills));
  if (auto status = co_await std::move(waited); !status) {
    last = ReadError{status.error()};
  } else {
    // What the group wrote before it ended still reaches the stream, however
    // slowly it is read.
    const auto cap = clock->now() + kDrainCap;
    for (auto seen = readers->delivered.load();;) {
      auto drained = runtime::with_timeout(clock, kDrainLimit, readers_ended(alive));
      if (co_await std::move(drained)) break;
      const auto now_seen = readers->delivered.load();
      if (now_seen == seen || clock->now() >= cap) break;
      seen = now_seen;
    }
    last = payload_of(*status);
  }
  {
    std::lock_guard lock(shared->kill_mutex);
    shared->supervisor_finished = true;
  }
  child.stop();  // the readers that are left stop
  auto stopped = readers_ended(std::move(alive));
  co_await std::move(stopped);
  auto sent = events.send(std::move(last));
  co_await std::move(sent);
}

}  // namespace

support::Result<StartedGroup> start_group(support::process::Options options) {
  options.stdin_ = support::process::Stdio::null;
  options.stdout_ = support::process::Stdio::pipe;
  options.stderr_ = support::process::Stdio::pipe;
  options.new_process_group = true;
  auto child = TRY(Supervised::start(options));

  auto shared = std::make_shared<detail::ChildShared>();
  if (child.pid() > 0) shared->pid = static_cast<std::uint32_t>(child.pid());
  auto [events_tx, events_rx] = runtime::channel<CommandEvent>(kEventCapacity);
  auto readers = std::make_shared<Readers>();
  {
    auto [alive_tx, alive_rx] = runtime::watch<int>(0);
    child.attach(read_pipe(child.take_stdout(), true, events_tx, readers, alive_tx), "local service standard output");
    child.attach(read_pipe(child.take_stderr(), false, events_tx, readers, alive_tx), "local service standard error");
    auto [kill_tx, kill_rx] = runtime::watch<int>(0);
    CommandChild handle(std::make_shared<detail::HandleToken>(shared, std::move(kill_tx)), shared->pid);
    runtime::spawn(
        supervise(std::move(child), shared, std::move(kill_rx), std::move(events_tx), readers, std::move(alive_rx)),
        "local service process");
    return StartedGroup{std::move(handle), EventStream(std::make_shared<detail::EventQueue>(std::move(events_rx)))};
  }
}

}  // namespace cli
