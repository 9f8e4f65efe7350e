#include "src/service/cli_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/utf8.hpp"

namespace cli {

using namespace std::chrono_literals;

namespace {
constexpr auto kExitPoll = 100ms;
// After the exit, the readers go on delivering what the group wrote for as long
// as lines keep reaching the stream; they are stopped once none has for
// kDrainLimit (a pipe held open by a process outside the group, or a consumer
// that stopped reading), and at the latest after kDrainCap.
constexpr auto kDrainLimit = 1s;
constexpr auto kDrainCap = 30s;
constexpr std::size_t kReadChunk = 8 * 1024;

std::string optional_number(const std::optional<std::int32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}
}  // namespace

std::string describe(const TerminatedPayload& payload) {
  return "code=" + optional_number(payload.code) + " signal=" + optional_number(payload.signal);
}

namespace detail {

// The bounded event channel: reader threads and the waiter send (waiting while
// it is full), one task receives.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable space;
  std::deque<CommandEvent> items;
  int senders = 0;
  bool receiver_gone = false;
  runtime::detail::WaitList waiters;

  // False when nobody receives any more or `stop` was raised while waiting.
  bool send(CommandEvent event, const std::atomic<bool>& stop) {
    std::vector<runtime::detail::Resume> wake;
    {
      std::unique_lock lock(mutex);
      space.wait(lock, [&] { return items.size() < kEventCapacity || receiver_gone || stop.load(); });
      if (receiver_gone || stop.load()) return false;
      items.push_back(std::move(event));
      wake = waiters.take();
    }
    runtime::detail::WaitList::wake_all(std::move(wake));
    return true;
  }
  void sender_done() {
    std::vector<runtime::detail::Resume> wake;
    {
      std::lock_guard lock(mutex);
      --senders;
      wake = waiters.take();
    }
    runtime::detail::WaitList::wake_all(std::move(wake));
  }
  void wake_senders() {
    std::lock_guard lock(mutex);
    space.notify_all();
  }
};

// What every handle of one start shares with its exit waiter.
struct ChildShared {
  std::optional<std::uint32_t> pid;
  std::mutex exit_mutex;  // held across the peek, group kill and collection
  bool exited = false;
  std::mutex kill_mutex;
  std::condition_variable kill_cv;
  bool kill_queued = false;
  bool waiter_finished = false;
  bool handles_gone = false;
};

// Its destruction, with the last handle, tells the waiter to stop listening.
struct HandleToken {
  explicit HandleToken(std::shared_ptr<ChildShared> s) : shared(std::move(s)) {}
  ~HandleToken() {
    std::lock_guard lock(shared->kill_mutex);
    shared->handles_gone = true;
    shared->kill_cv.notify_all();
  }
  std::shared_ptr<ChildShared> shared;
};

}  // namespace detail

// ---- the stream -------------------------------------------------------------

EventStream::EventStream(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    EventStream gone(std::move(*this));
    queue_ = std::move(other.queue_);
    filter_ = std::move(other.filter_);
  }
  return *this;
}
EventStream::~EventStream() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->items.clear();
  queue_->space.notify_all();
}

runtime::Task<std::optional<CommandEvent>> EventStream::next() {
  auto q = queue_;
  if (!q) co_return std::nullopt;
  for (;;) {
    std::optional<CommandEvent> event;
    {
      std::lock_guard lock(q->mutex);
      if (!q->items.empty()) {
        event.emplace(std::move(q->items.front()));
        q->items.pop_front();
        q->space.notify_all();
      } else if (q->senders == 0) {
        co_return std::nullopt;
      }
    }
    if (event) {
      if (!filter_) co_return event;
      if (auto passed = filter_(std::move(*event))) co_return passed;
      continue;
    }
    const runtime::detail::Arm arm = [q](runtime::detail::Resume r) {
      std::unique_lock lock(q->mutex);
      if (!q->items.empty() || q->senders == 0) {
        lock.unlock();
        r();
      } else {
        q->waiters.add(std::move(r));
      }
    };
    co_await runtime::detail::suspend(arm);
  }
}

// ---- the handle -----------------------------------------------------------------

CommandChild::CommandChild(std::shared_ptr<detail::ChildShared> shared, std::optional<std::uint32_t> pid)
    : shared_(std::move(shared)), token_(std::make_shared<detail::HandleToken>(shared_)), pid_(pid) {}

bool CommandChild::has_exited() const {
  std::lock_guard lock(shared_->exit_mutex);
  return shared_->exited;
}

support::Status CommandChild::kill() const {
  std::lock_guard lock(shared_->kill_mutex);
  if (shared_->waiter_finished) return support::fail("channel closed");
  if (shared_->kill_queued) return support::fail("no available capacity");
  shared_->kill_queued = true;
  shared_->kill_cv.notify_all();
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

std::string errno_text(int err) { return std::strerror(err); }

// Whether the leader has ended; when it has, the rest of its group is killed
// before it is collected (its id stays reserved until then). Runs under the
// exit-state lock.
support::Result<std::optional<support::process::ExitStatus>> poll_exit(support::process::Child& child,
                                                                       detail::ChildShared& shared) {
  std::lock_guard lock(shared.exit_mutex);
  if (shared.pid) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(*shared.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0) {
      if (errno == EINTR) return std::optional<support::process::ExitStatus>{};
      return support::fail("cannot look at the local service process: " + errno_text(errno));
    }
    if (info.si_pid == 0) return std::optional<support::process::ExitStatus>{};
    if (::killpg(static_cast<pid_t>(*shared.pid), SIGKILL) != 0) {
      const int err = errno;
      if (err == EPERM) {
        if (!group_finished(*shared.pid))
          return support::fail("cannot kill the local service process group: " + errno_text(err));
      } else if (err != ESRCH) {
        return support::fail("cannot kill the local service process group: " + errno_text(err));
      }
    }
  }
  auto status = child.try_wait();
  if (status) shared.exited = true;
  return status;
}

TerminatedPayload payload_of(const support::process::ExitStatus& status) {
  TerminatedPayload out;
  if (status.code)
    out.code = *status.code;
  else if (status.signal)
    out.signal = *status.signal;
  return out;
}

// The readers of one start, with what the waiter needs to drain and stop them.
struct Readers {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};  // lines that reached the stream
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;
  std::vector<std::thread> threads;
};

// The part of a line that fits, cut at a character boundary.
std::string cut_line(std::string_view line) {
  std::size_t end = std::min(line.size(), kMaxLine);
  while (end > 0 && end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return std::string(line.substr(0, end)) + std::string(kLineCut);
}

void read_pipe(support::UniqueFd fd, bool is_stdout, std::shared_ptr<detail::EventQueue> queue,
               std::shared_ptr<Readers> readers) {
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!support::utf8::valid(line)) {
      (void)queue->send(ReadError{"stream did not contain valid UTF-8"}, readers->stop);
      return false;
    }
    const bool sent = is_stdout ? queue->send(StdoutLine{std::move(line)}, readers->stop)
                                : queue->send(StderrLine{std::move(line)}, readers->stop);
    if (sent) readers->delivered.fetch_add(1, std::memory_order_relaxed);
    return sent;
  };
  std::string buffer;
  bool skipping = false;  // inside the rest of a line that was cut
  bool going = true;
  while (going && !readers->stop.load()) {
    pollfd p{fd.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(kExitPoll.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      (void)queue->send(ReadError{"cannot read: " + errno_text(errno)}, readers->stop);
      break;
    }
    if (rc == 0) continue;
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      (void)queue->send(ReadError{"cannot read: " + errno_text(errno)}, readers->stop);
      break;
    }
    if (n == 0) {
      if (!buffer.empty() && !skipping) (void)deliver(std::move(buffer));
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; going && (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      going = deliver(buffer.substr(start, nl - start));
    }
    buffer.erase(0, start);
    if (going && buffer.size() > kMaxLine) {
      if (!skipping) going = deliver(cut_line(buffer));
      skipping = true;
      buffer.clear();
    }
  }
  fd.reset();
  {
    std::lock_guard lock(readers->mutex);
    --readers->running;
    readers->finished.notify_all();
  }
  queue->sender_done();
}

void wait_exit(support::process::Child child, std::shared_ptr<detail::ChildShared> shared,
               std::shared_ptr<detail::EventQueue> queue, std::shared_ptr<Readers> readers) {
  const std::atomic<bool> never{false};
  bool listening = true;
  std::optional<CommandEvent> last;
  for (;;) {
    auto polled = poll_exit(child, *shared);
    if (!polled) {
      last = ReadError{polled.error()};
      break;
    }
    if (*polled) {
      // What the group wrote before it ended still reaches the stream, however
      // slowly it is read.
      const auto cap = std::chrono::steady_clock::now() + kDrainCap;
      std::unique_lock lock(readers->mutex);
      for (auto seen = readers->delivered.load();;) {
        if (readers->finished.wait_for(lock, kDrainLimit, [&] { return readers->running == 0; })) break;
        const auto now_seen = readers->delivered.load();
        if (now_seen == seen || std::chrono::steady_clock::now() >= cap) break;
        seen = now_seen;
      }
      last = payload_of(**polled);
      break;
    }
    std::unique_lock lock(shared->kill_mutex);
    if (listening) {
      shared->kill_cv.wait_for(lock, kExitPoll, [&] { return shared->kill_queued || shared->handles_gone; });
      if (shared->kill_queued) {
        shared->kill_queued = false;
        listening = false;
        lock.unlock();
        (void)child.kill_group(SIGKILL);
      } else if (shared->handles_gone) {
        listening = false;
      }
    } else {
      shared->kill_cv.wait_for(lock, kExitPoll);
    }
  }
  {
    std::lock_guard lock(shared->kill_mutex);
    shared->waiter_finished = true;
  }
  readers->stop.store(true);
  queue->wake_senders();
  for (auto& t : readers->threads) t.join();
  if (last) (void)queue->send(std::move(*last), never);
  queue->sender_done();
}

}  // namespace

support::Result<StartedGroup> start_group(support::process::Options options) {
  options.stdin_ = support::process::Stdio::null;
  options.stdout_ = support::process::Stdio::pipe;
  options.stderr_ = support::process::Stdio::pipe;
  options.new_process_group = true;
  auto child = TRY(support::process::spawn(options));

  auto shared = std::make_shared<detail::ChildShared>();
  if (child.pid() > 0) shared->pid = static_cast<std::uint32_t>(child.pid());
  auto queue = std::make_shared<detail::EventQueue>();
  queue->senders = 3;  // two readers and the waiter
  auto readers = std::make_shared<Readers>();
  readers->running = 2;
  readers->threads.emplace_back(read_pipe, child.take_stdout(), true, queue, readers);
  readers->threads.emplace_back(read_pipe, child.take_stderr(), false, queue, readers);

  CommandChild handle(shared, shared->pid);
  std::thread(wait_exit, std::move(child), shared, queue, readers).detach();
  return StartedGroup{std::move(handle), EventStream(queue)};
}

}  // namespace cli
