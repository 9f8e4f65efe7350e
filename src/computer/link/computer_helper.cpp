/*
 * Launches the Computer Use helper as a child process and keeps at most one current connection to
 * it in process_slot, over which the program sends JSON requests. A request passes the failure
 * gate, finds or launches a connection, and becomes a numbered line in Client::call; a reader task
 * matches the reply line to its waiting caller by that number. Action requests travel over the
 * helper's standard input and output, control requests over a separate socket pair. The last pause
 * decision and preview scope are stored before they are sent, so a newly launched helper is given
 * both before the request that launched it. When a link fails, unavailable records the reason and
 * pauses control, and ordinary requests are refused until a permission request or a resume clears
 * that record.
 */
#include "src/computer/link/computer_helper.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/app.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "support/helper_protocol.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace computer_helper {

namespace protocol = support::helper_protocol;
using support::fail;
using support::ok;
using support::Result;
using support::Status;
using support::UniqueFd;

// Number of the latest launch: the first connection gets 1. unavailable compares it with the
// reporter's number, so a late failure of an old connection cannot pause its successor.
std::atomic<std::uint64_t> GENERATION{0};
// Stops new launches and requests. shutdown sets it before it empties process_slot, and launch
// reads it under process_lock; both orders are needed so that no helper is left in the slot.
std::atomic<bool> SHUTTING_DOWN{false};
// Set when the user is asked for permissions and cleared once a status shows both granted. While
// it is set, refresh may replace the helper with a new one.
std::atomic<bool> AWAITING_GRANT{false};

namespace {

constexpr std::string_view kHelperTarget = "orvella::computer_helper";
// Lines each channel's reader keeps ready: one is being handled at a time.
constexpr std::size_t kReaderQueue = 1;

// ---- the module's state ----

struct ControlRecord {
  // Paused until a decision arrives, so a helper launched before any decision is told to stay
  // paused.
  bool paused = true;
  std::uint64_t epoch = 0;
};
// The epoch is the control epoch at the time of the failure. A resume with the same or a later
// epoch clears the record.
struct FailureRecord {
  std::string message;
  std::uint64_t epoch = 0;
};
// Revisions only move forward: set_preview_scope ignores a lower one. An absent owner is sent to
// the helper as JSON null.
struct ScopeRecord {
  std::optional<std::string> owner;
  std::uint64_t revision = 0;
};

// PROCESS: the current connection, live or closed.
std::mutex process_lock;
// May hold a connection that has already closed, so code that wants to send goes through
// live_connection.
std::shared_ptr<Client> process_slot;
// SPAWNING: held by the one task that launches a helper (never destroyed: a
// late task may still let go of it while the process exits).
runtime::Mutex& spawning_lock = *new runtime::Mutex;
// CONTROL: the last pause decision for the helper.
std::mutex control_lock;
// Where control_lock and broken_lock are both needed, control_lock is taken first (synchronize,
// unavailable). Taking them the other way round elsewhere could deadlock.
ControlRecord control_record;
// BROKEN: the recorded link failure.
std::mutex broken_lock;
std::optional<FailureRecord> broken_record;
// PREVIEW_SCOPE: the last preview scope.
std::mutex scope_lock;
ScopeRecord scope_record;
// OWNER: the application, remembered once.
std::mutex owner_lock;
// Weak, so this module does not keep the application alive; unavailable drops its notification
// when the application has gone.
std::weak_ptr<host::App> owner_app;
bool owner_set = false;
// Set at set-up, kept across a test's reset: the listeners are the same functions every time.
std::atomic<void (*)(Json)> selected_listener{nullptr};
// Receives the epoch of the stopped sharing and, when the event carries one, the control epoch. An
// invalidated share arrives here too, with no control epoch.
std::atomic<void (*)(std::uint64_t, std::optional<std::uint64_t>)> stopped_listener{nullptr};
std::atomic<runtime::Task<void> (*)(std::shared_ptr<host::App>, std::uint64_t, std::string)> failed_listener{nullptr};

std::mutex settings_lock;
std::optional<std::filesystem::path> helper_override;
std::shared_ptr<support::Clock> link_clock_value;

// Reader tasks still running, over every connection. Never destroyed: a
// reader may still be finishing while the process exits.
struct ReaderCount {
  // Lets testing::reset wait until no reader is left that could still change the module's records.
  std::mutex lock;
  std::condition_variable done;
  std::size_t running = 0;
};
ReaderCount& reader_count() {
  static ReaderCount* const count = new ReaderCount;
  return *count;
}

// A Client copies this clock when it is launched, so a later set_clock affects only later
// connections and later waits for the launch slot.
std::shared_ptr<support::Clock> link_clock() {
  std::lock_guard lock(settings_lock);
  return link_clock_value ? link_clock_value : support::Clock::system();
}

// A share of the current connection when it is live.
std::shared_ptr<Client> live_connection() {
  // The returned share keeps the Client alive after the lock is released, but it may close at any
  // moment; call copes with that itself.
  std::lock_guard lock(process_lock);
  if (process_slot && !process_slot->closed()) return process_slot;
  return nullptr;
}

std::optional<std::string> recorded_message() {
  std::lock_guard lock(broken_lock);
  if (broken_record) return broken_record->message;
  return std::nullopt;
}

// ---- launching ----

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_folder() {
  // An empty HOME counts as unset and falls through to the user database.
  if (auto home = environment_value("HOME"); home && !home->empty()) return home;
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. A
  // failed look-up, or an entry too large for the buffer, leaves HOME out of the helper's
  // environment.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

// The helper's whole environment: a fixed PATH, the temporary and home folders
// (as their bytes), and on Linux what reaching the desktop needs. Nothing else
// of this process's environment (no token, key or other variable) passes.
std::vector<std::string> helper_environment() {
  std::vector<std::string> environment;
  environment.emplace_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  std::error_code error;
  const auto temporary = std::filesystem::temp_directory_path(error);
  environment.push_back("TMPDIR=" + (error ? std::string("/tmp") : temporary.native()));
  if (const auto home = home_folder()) environment.push_back("HOME=" + *home);
#ifdef __linux__
  // An unset variable is left out, while one set to an empty string is passed on as empty.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                           "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (const auto value = environment_value(name)) environment.push_back(std::string(name) + "=" + *value);
  }
#endif
  return environment;
}

// The launch primitive: the helper with its standard input and output as
// sockets (which, unlike pipes, no other process can open again through
// /proc/<pid>/fd), its standard error on /dev/null, only its socket end kept,
// in "/", supervised on a new strand of the runtime.
// The permissions it uses are its own here (there is nothing to disclaim), so
// the disclaim step always succeeds.
Result<support::process::Supervised> spawn_disclaimed(const std::filesystem::path& path,
                                                      std::vector<std::string> arguments,
                                                      std::vector<std::string> environment, int helper_socket) {
  // The operating system takes these strings as C strings and would cut them at an embedded NUL,
  // which could name a different file.
  if (path.native().find('\0') != std::string::npos) return fail(std::string(kBadPath));
  // An argument with a NUL is emptied, not removed: removal would shift the later ones, and an
  // option such as "--parent" would be paired with the wrong value.
  for (auto& entry : arguments)
    if (entry.find('\0') != std::string::npos) entry.clear();
  for (auto& entry : environment)
    if (entry.find('\0') != std::string::npos) entry.clear();
  // Environment entries have no position, so the ones emptied above can simply go.
  std::erase(environment, std::string());
  support::process::Options options;
  options.executable = path;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.working_directory = "/";
  options.stdin_ = support::process::Stdio::socket;
  options.stdout_ = support::process::Stdio::socket;
  options.stderr_ = support::process::Stdio::null;
  // The socket was created close-on-exec and its number is already written into the "--control-fd"
  // argument, so it must be named here to reach the helper.
  options.keep_fds = {helper_socket};
  auto child = support::process::Supervised::start(options);
  if (!child) {
    // The detailed cause goes only to the log; callers get the fixed message.
    support::log::warn(kHelperTarget, "The Computer Use helper could not start", {{"error", child.error()}});
    return fail(std::string(kCouldNotStart));
  }
  return std::move(*child);
}

// For example, a protocol limit of 100 bytes leaves 99 for the text, since the line feed takes
// one.
support::process::LineLimits limits_of(protocol::Channel channel) {
  // The protocol's limits count the line feed; a line reader counts without it.
  return {.max_line = protocol::line_limit(channel) - 1, .capacity = kReaderQueue};
}

// A line the helper sent, as the protocol reads one (its line feed included),
// or the error that ends the link: a failed read, the end of the stream, an
// over-long line, or a last line that the end of the stream cut off.
runtime::Task<Result<std::string>> next_line(support::process::PipeLines& lines) {
  auto next = lines.next();
  auto line = co_await std::move(next);
  if (!line) co_return fail(line.error());
  if (!*line) co_return fail(std::string("the helper closed its channel"));
  if ((*line)->cut || !(*line)->terminated) co_return fail(std::string("the helper's line ended early"));
  (*line)->text.push_back('\n');
  co_return std::move((*line)->text);
}

// Answers the helper's challenge on the control channel: its first line, sent
// back as it came, within the greeting's limit on `clock`.
runtime::Task<Status> answer_greeting(support::process::PipeLines& lines, Client::Writer& writer,
                                      std::shared_ptr<support::Clock> clock) {
  auto reading = runtime::with_timeout(std::move(clock), protocol::kGreetingWait, next_line(lines));
  auto line = co_await std::move(reading);
  // Two layers of failure: an empty outer value means the time ran out, a failed inner result
  // means the read itself failed.
  if (!line) co_return fail(std::string("the helper sent no greeting in time"));
  if (!*line) co_return fail(line->error());
  const std::string& text = line->value();
  // The text still has its line feed here, so the limit counts it. Nothing is sent back unless the
  // whole line has the form of a challenge.
  if (text.size() > protocol::kGreetingLimit || !protocol::is_challenge_line(text))
    co_return fail(std::string("the helper's greeting is not a challenge"));
  std::string_view bytes = text;
  // send may take only part of the line: if 25 of 40 bytes go, the next round sends the remaining
  // 15.
  while (!bytes.empty()) {
    const ssize_t sent = ::send(writer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      boost::system::error_code ec;
      // A full socket buffer suspends this task until there is room, instead of holding a runtime
      // thread. The error lands in ec rather than being thrown.
      co_await writer.pipe.async_wait(support::process::Pipe::wait_write,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return fail("answering the helper's greeting failed: " + ec.message());
      continue;
    }
    if (sent <= 0) co_return fail(std::string("answering the helper's greeting failed: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  co_return ok();
}

}  // namespace

// ---- where the helper lives ----

void set_helper_path(std::optional<std::filesystem::path> path) {
  // An absent path returns to the location derived from the running executable. The change takes
  // effect at the next launch, not for a running helper.
  std::lock_guard lock(settings_lock);
  helper_override = std::move(path);
}

// Uses the override if there is one, else goes two folders up from the executable: /opt/x/bin/app
// gives /opt/x, and the helper is looked for under /opt/x/Helpers. It runs at each launch, so a
// helper that has been moved or removed is noticed then.
Result<std::filesystem::path> helper_path() {
  std::optional<std::filesystem::path> chosen;
  {
    std::lock_guard lock(settings_lock);
    chosen = helper_override;
  }
  if (!chosen) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty() || !executable.is_absolute()) return fail(std::string(kNoLocation));
    auto folder = executable;
    for (int level = 0; level < 2; ++level) {
      // The root is its own parent. For an executable at /app the first step reaches "/", the
      // second cannot go higher, and the look-up fails here.
      if (!folder.has_parent_path() || folder.parent_path() == folder) return fail(std::string(kNoBundle));
      folder = folder.parent_path();
    }
    const std::string name(kHelperName);
    chosen = folder / "Helpers" / (name + ".app") / "Contents" / "MacOS" / name;
  }
  if (chosen->native().find('\0') != std::string::npos) return fail(std::string(kBadPath));
  std::error_code error;
  auto absolute = std::filesystem::absolute(*chosen, error);
  // A missing file, a folder and a failed check all give the same kMissing error.
  if (error || !std::filesystem::is_regular_file(absolute, error) || error) return fail(std::string(kMissing));
  return absolute;
}

// ---- Process ----

Result<std::optional<support::process::ExitStatus>> Process::try_wait() {
  // This mutex keeps the methods of this class from reaping and signalling the child at the same
  // time.
  std::lock_guard lock(mutex_);
  return child_.child().try_wait();
}

Result<support::process::ExitStatus> Process::wait() {
  std::lock_guard lock(mutex_);
  return child_.child().wait();
}

// The check and the signal share one lock, so no other method here can reap the child between
// them. Once a child is reaped, its pid may belong to another process.
Status Process::kill() {
  std::lock_guard lock(mutex_);
  if (child_.child().try_wait()) return ok();
  return child_.child().kill(SIGKILL);
}

// Gives the helper `grace` on `clock` to exit by itself, then kills it and waits for the exit with
// no further limit. begin_close shuts the sockets down first, which is the helper's cue to leave.
runtime::Task<void> Process::end(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds grace) {
  auto exiting = runtime::with_timeout(std::move(clock), grace, child_.exited());
  const auto ended = co_await std::move(exiting);
  // Empty outer value: the grace ran out. False inner value: the wait ended without an exit. Both
  // lead to the kill.
  if (!ended || !*ended) {
    (void)kill();
    auto killed = child_.exited();
    (void)co_await std::move(killed);
  }
  std::lock_guard lock(mutex_);
  child_.stop();  // reaps it and ends the readers
}

// ---- Client ----

Client::Client(support::process::Supervised child, support::process::Pipe input, support::process::Pipe control,
               std::uint64_t generation, std::shared_ptr<support::Clock> clock)
    : process_(std::move(child)),
      input_(std::move(input)),
      control_(std::move(control)),
      generation_(generation),
      clock_(std::move(clock)),
      ended_future_([this] {
        auto [promise, future] = runtime::shared_future<bool>();
        // Assigns ended_ while the members are still being initialised, so ended_ must be declared
        // before ended_future_; otherwise its own initialisation would come later and discard the
        // promise.
        ended_ = std::move(promise);
        return future;
      }()) {}

// Creates the control socket pair, starts the helper, answers its greeting and only then attaches
// the readers. Each early return must leave no running child behind: before a Client exists that
// means child->stop(), afterwards begin_close.
runtime::Task<Result<std::shared_ptr<Client>>> Client::spawn() {
  // Taken before anything can fail, so that launch can report even a failed start under this
  // launch's number.
  const std::uint64_t generation = GENERATION.fetch_add(1) + 1;

  int pair[2];
  // Both ends are close-on-exec, so other children of this process do not inherit them; the
  // helper's end is let through explicitly at its launch.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) co_return fail(std::string(kNoSocket));
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // 100,000 microseconds, so a blocking send on this end gives up after 0.1 s.
  const timeval send_limit{0, 100'000};
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0)
    co_return fail(std::string(kNoSendLimit));
  // A second descriptor for the same socket, numbered 3 or higher so that it never lands on a
  // standard stream. Reader and writer can then each own and close one, while a shutdown through
  // either ends both.
  UniqueFd control_reader(::fcntl(ours.get(), F_DUPFD_CLOEXEC, 3));
  if (!control_reader) co_return fail(std::string(kNoControlReader));

  auto environment = helper_environment();
  std::vector<std::string> arguments{"--control-fd", std::to_string(theirs.get()), "--parent",
                                     std::to_string(::getpid())};
  auto path = helper_path();
  if (!path) co_return fail(path.error());

  // Starting a process blocks (fork and exec): on the blocking pool, or in
  // place for a task that a thread off the runtime waits for
  // (computer_tasks::block_on), which must not need a thread of the pool.
  const int helper_socket = theirs.get();
  // The lambda refers to locals of this coroutine. They stay valid because the coroutine waits for
  // the result before it goes on.
  auto started = computer_tasks::blocking(
      [&] { return spawn_disclaimed(*path, std::move(arguments), std::move(environment), helper_socket); });
  auto child = co_await std::move(started);
  // Only after the start, since the child inherits this descriptor, but then without delay: while
  // this process holds a copy of the helper's end, the control reader would not see the stream end
  // when the helper dies.
  theirs.reset();
  if (!child) co_return fail(child.error());

  const auto executor = child->executor();
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  boost::system::error_code bounded;
  // Sets the helper's input to non-blocking. An error is kept in `bounded` and handled together
  // with a missing pipe, because a write that could block must not be used for requests.
  if (input.is_open()) input.non_blocking(true, bounded);
  if (!input.is_open() || !output.is_open() || bounded) {
    child->stop();
    co_return fail(std::string(kPipeUnbounded));
  }
  support::process::Pipe control_writer(executor);
  support::process::Pipe control_read(executor);
  try {
    control_writer.assign(ours.release());
    control_read.assign(control_reader.release());
  } catch (const boost::system::system_error&) {
    child->stop();
    co_return fail(std::string(kNoControlReader));
  }
  const auto clock = link_clock();
  auto client =
      std::make_shared<Client>(std::move(*child), std::move(input), std::move(control_writer), generation, clock);
  // Made once, used for the greeting and then moved into the control reader, so that bytes it has
  // already buffered behind the greeting are not lost.
  support::process::PipeLines control_lines(std::move(control_read), limits_of(protocol::Channel::control).max_line);
  // The helper serves nothing before this process has answered its challenge.
  auto greeting = answer_greeting(control_lines, client->control_, clock);
  if (auto greeted = co_await std::move(greeting); !greeted) {
    support::log::warn(kHelperTarget, "The Computer Use helper did not start", {{"error", greeted.error()}});
    // Killed at once: a helper that did not greet gets no grace.
    client->retire();
    (void)client->process().kill();
    // No notification: launch reports the returned error itself, and a second report would start
    // the failure listener twice.
    client->begin_close(kCouldNotStart, false);
    // Waits until the child has been reaped, so a failed launch leaves no process behind when the
    // caller sees the error.
    auto reaped = client->ended_future_.get();
    (void)co_await std::move(reaped);
    co_return fail(std::string(kCouldNotStart));
  }
  // Readers start only after the greeting; an earlier control reader would have taken the
  // challenge line.
  client->attach_reader(support::process::PipeLines(std::move(output), limits_of(protocol::Channel::action).max_line),
                        protocol::Channel::action);
  client->attach_reader(std::move(control_lines), protocol::Channel::control);
  co_return client;
}

// refresh uses this to avoid replacing a helper that still owes somebody an answer.
std::size_t Client::waiting() {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

// Registers a waiter under a new id, writes the request line and waits for the reader to deliver
// the reply. One deadline covers both writing and waiting. A request that fails to be written or
// runs out of time ends the whole connection, not just itself.
runtime::Task<Result<Json>> Client::call(std::string action, Json payload, std::uint64_t epoch) {
  // Keeps the Client alive while this coroutine is suspended, even if process_slot lets go of it.
  auto self = shared_from_this();
  if (closed()) co_return fail(std::string(kUnavailable));
  // Control actions have their own channel and writer lock, so a pause does not queue behind a
  // long action line.
  const bool control = protocol::is_control_action(action);
  const auto deadline = clock_->now() + (control ? std::chrono::nanoseconds(kControlDeadline)
                                                 : std::chrono::nanoseconds(kActionDeadline));
  const std::uint64_t id = next_id_.fetch_add(1);
  // Built before the waiter is registered, so a request that cannot be written as a line leaves
  // nothing in pending_.
  auto line = protocol::request_line(id, action, payload, epoch);
  if (!line) co_return fail(line.error());

  auto [sender, receiver] = runtime::oneshot<Result<Json>>();
  {
    // The waiter must be in pending_ before the line is written: the reply can arrive before the
    // write returns, and the reader drops replies with an unknown id. The limit counts both
    // channels together.
    std::lock_guard lock(pending_mutex_);
    if (pending_.size() >= kMaxWaiting) co_return fail(std::string(kBusy));
    pending_.emplace(id, std::move(sender));
  }

  auto writing = write(control ? control_ : input_, std::move(*line), deadline);
  if (auto written = co_await std::move(writing); !written) {
    if (closed()) {
      // The link closed under the write: this request, as every waiter, is
      // answered with the reason it closed for.
      auto closed_answer = receiver.recv();
      if (auto answer = co_await std::move(closed_answer); answer) co_return std::move(*answer);
      co_return fail(written.error());
    }
    // A write that failed may have left part of a line on the channel, and the next request would
    // run on from it. The connection is therefore closed, not reused.
    auto closing = close(written.error(), true);
    co_await std::move(closing);
    co_return fail(written.error());
  }

  // With a deadline of 5 s and a write that took 2 s, the reply has 3 s left. The lower bound of 0
  // covers a write that ended just past the deadline.
  const auto left = std::max(std::chrono::nanoseconds(0), deadline - clock_->now());
  auto replying = runtime::with_timeout(clock_, left, receiver.recv());
  auto answered = co_await std::move(replying);
  if (answered) {
    if (!*answered) co_return fail(std::string(kUnavailable));  // the connection went without a word
    co_return std::move(**answered);
  }
  // Closing also removes this request's waiter. Other waiting callers get kStopped as the reason,
  // while this one gets kCancelled.
  auto closing = close(std::string(kStopped), true);
  co_await std::move(closing);
  co_return fail(std::string(kCancelled));
}

runtime::Task<Status> Client::write(Writer& writer, std::string line, support::Clock::Monotonic deadline) {
  auto self = shared_from_this();
  const auto left = deadline - clock_->now();
  if (closed() || left <= std::chrono::nanoseconds(0)) co_return fail(std::string(kInputTimedOut));
  // The lock is waited for within the request's deadline too.
  auto attempt = runtime::with_timeout(clock_, left, write_locked(writer, std::move(line)));
  auto written = co_await std::move(attempt);
  // Time spent waiting for the writer's lock counts too. The line may have been sent in part by
  // now, which is why call closes the connection on this error.
  if (!written) co_return fail(std::string(kInputTimedOut));
  co_return std::move(*written);
}

// Holds the writer's lock until the whole line is out, so lines of concurrent requests never mix,
// even when one goes out in several pieces.
runtime::Task<Status> Client::write_locked(Writer& writer, std::string line) {
  auto lock = writer.lock.lock();
  auto held = co_await std::move(lock);
  std::string_view bytes = line;
  while (!bytes.empty()) {
    // Checked on each round, because begin_close can run while this task waits for room in the
    // socket.
    if (closed()) co_return fail(std::string(kInputTimedOut));
    // Both channels are sockets: a helper that has gone is EPIPE, never SIGPIPE.
    const ssize_t written = ::send(writer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written == 0) co_return fail(std::string(kInputClosed));
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(std::string(kInputDisconnected));
      boost::system::error_code ec;
      co_await writer.pipe.async_wait(support::process::Pipe::wait_write,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // An aborted wait leaves as an exception, so a cancelled write is not reported as a helper
      // that disconnected.
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      // If the link was closed meanwhile, the error is passed over and the check at the top of the
      // loop ends the write.
      if (ec && !closed()) co_return fail(std::string(kInputDisconnected));
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  co_return ok();
}

// Ends the connection without waiting for the child, so the reader can call it too. Only the first
// call has an effect: its reason reaches all waiters, and later reasons are dropped.
void Client::begin_close(std::string_view reason, bool notify) {
  if (closed_.exchange(true)) return;
  // Runs before the waiters are answered, so a caller that retries on the error already finds the
  // failure recorded and does not launch another helper. A retired connection reports nothing.
  if (notify && !retired_.load()) unavailable(std::string(reason), generation_);

  // The waiters are moved out under the lock and answered after it is released, so a resumed
  // caller can take pending_mutex_ again.
  std::map<std::uint64_t, Sender> waiting;
  {
    std::lock_guard lock(pending_mutex_);
    waiting.swap(pending_);
  }
  for (auto& [id, reply] : waiting) reply.send(fail(std::string(reason)));

  // Both channels end for both sides: a writer under way stops at its next
  // attempt, the control reader (a copy of the same socket) reads its end, and
  // the helper reads the end of its standard input.
  ::shutdown(input_.fd, SHUT_RDWR);
  ::shutdown(control_.fd, SHUT_RDWR);

  // A separate task, since ending the child also ends the readers, and a reader may be the caller.
  // Its share of the Client keeps the object alive until the child is reaped.
  runtime::spawn(
      [self = shared_from_this()]() -> runtime::Task<void> {
        auto ending = self->process_.end(self->clock_, kExitGrace);
        co_await std::move(ending);
        // Last, because it releases those who wait in close, and they rely on the child being
        // gone.
        self->ended_.set(true);
      },
      "computer helper close");
}

// Also right when somebody else began the closing: begin_close then does nothing and this call
// waits for the same end.
runtime::Task<void> Client::close(std::string reason, bool notify) {
  auto self = shared_from_this();
  begin_close(reason, notify);
  auto reaped = ended_future_.get();
  (void)co_await std::move(reaped);
}

void Client::attach_reader(support::process::PipeLines lines, protocol::Channel channel) {
  auto& count = reader_count();
  {
    // Counted before the reader is attached, so testing::reset cannot see zero for a reader about
    // to start.
    std::lock_guard lock(count.lock);
    ++count.running;
  }
  // The reader belongs to the child's supervisor, so stopping the child stops the reader as well.
  process_.supervised().attach(read_lines(std::move(lines), channel),
                               channel == protocol::Channel::action ? "computer-use-events" : "computer-use-control");
}

// Handles one line at a time until the stream ends or a line does not fit the protocol, then
// closes the link. After an unreadable line it does not try to resume.
runtime::Task<void> Client::read_lines(support::process::PipeLines lines, protocol::Channel channel) {
  auto self = shared_from_this();
  // Counted while it runs, however it ends (the owner's stop included).
  struct Running {
    ~Running() {
      auto& count = reader_count();
      {
        std::lock_guard lock(count.lock);
        --count.running;
      }
      count.done.notify_all();
    }
  } running;
  (void)channel;
  for (;;) {
    auto next = next_line(lines);
    auto line = co_await std::move(next);
    if (!line) break;
    auto message = protocol::interpret(*line);
    if (!message) break;
    if (auto* reply = std::get_if<protocol::Reply>(&*message)) {
      std::optional<Sender> waiting;
      {
        // The waiter is taken out under the lock and answered outside it. A reply whose id is
        // unknown or was already answered is dropped, and the link stays up.
        std::lock_guard lock(pending_mutex_);
        if (auto found = pending_.find(reply->id); found != pending_.end()) {
          waiting.emplace(std::move(found->second));
          pending_.erase(found);
        }
      }
      if (waiting) waiting->send(std::move(reply->outcome));
    } else {
      // Runs on the reader, so the next line of this channel is not read until the listener
      // returns.
      event(std::get<protocol::Event>(*message).value);
    }
  }
  // Does nothing if closing has already begun. Otherwise the helper went by itself, and that
  // counts as a failure of the link.
  begin_close(kDisconnected, true);
}

// ---- the module's operations ----

void initialize(host::App& app, Listeners listeners) {
  selected_listener.store(listeners.selected);
  stopped_listener.store(listeners.stopped);
  failed_listener.store(listeners.failed);
  std::lock_guard lock(owner_lock);
  // Later calls still replace the listeners above, but the first application stays the owner.
  if (owner_set) return;
  owner_app = app.weak_from_this();
  owner_set = true;
}

// The gate for ordinary requests: it refuses during shutdown and after a recorded failure. A
// permission request is let through, as it is one of the ways to recover from a failure.
runtime::Task<Result<Json>> request(std::string action, Json payload, std::uint64_t epoch) {
  if (SHUTTING_DOWN.load()) co_return fail(std::string(kShuttingDown));
  const bool permission = action == support::helper_protocol::kPermissionsRequest.name;
  {
    std::lock_guard lock(broken_lock);
    if (permission) {
      // Cleared here because launch checks the record too and would otherwise refuse to start the
      // helper.
      broken_record.reset();
    } else if (broken_record) {
      co_return fail(broken_record->message);
    }
  }
  // Set before sending, so a refresh that runs while this request is still open already knows that
  // a grant may follow.
  if (permission) AWAITING_GRANT.store(true);
  auto sent = request_once(std::move(action), std::move(payload), epoch);
  co_return co_await std::move(sent);
}

namespace {

// The launch under the slot: a new connection, given the decision and the
// scope first. The connection, or why there is none to send on.
runtime::Task<Result<std::shared_ptr<Client>>> launch() {
  // Checked again here, since a failure may have been recorded while this task waited for the
  // launch slot.
  if (auto message = recorded_message()) co_return fail(*message);
  auto spawning = Client::spawn();
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    // The launch slot is held, so the latest generation is the one this failed launch took.
    unavailable(spawned.error(), GENERATION.load());
    co_return fail(spawned.error());
  }
  auto client = *spawned;
  {
    // Checking the flag and filling the slot form one step under the lock that shutdown uses.
    // Either launch sees the flag, or shutdown finds the client in the slot.
    std::unique_lock lock(process_lock);
    if (SHUTTING_DOWN.load()) {
      // Released before the co_await: a thread mutex must not stay locked while a coroutine is
      // suspended.
      lock.unlock();
      auto closing = client->close(std::string(kShuttingDown), true);
      co_await std::move(closing);
      co_return fail(std::string(kShuttingDown));
    }
    // Filled before the decision is read below. synchronize stores first and looks for a
    // connection second, so a decision made meanwhile is either read here or sent by synchronize
    // itself.
    process_slot = client;
  }
  ControlRecord decision;
  {
    std::lock_guard lock(control_lock);
    decision = control_record;
  }
  auto syncing = client->call(std::string(support::helper_protocol::kControlSync.name), Json{{"paused", decision.paused}}, decision.epoch);
  const auto synced = co_await std::move(syncing);
  if (!synced) co_return fail(synced.error());
  if (auto accepted = acknowledged(*synced, decision.paused, decision.epoch); !accepted)
    co_return fail(accepted.error());
  // The same order as for the decision: set_preview_scope stores its record before it looks for a
  // live connection.
  ScopeRecord scope;
  {
    std::lock_guard lock(scope_lock);
    scope = scope_record;
  }
  Json scope_payload = Json::object();
  scope_payload["owner"] = scope.owner ? Json(*scope.owner) : Json(nullptr);
  scope_payload["revision"] = scope.revision;
  auto scoping = client->call(std::string(support::helper_protocol::kPreviewScope.name), std::move(scope_payload), decision.epoch);
  const auto scoped = co_await std::move(scoping);
  if (!scoped) co_return fail(scoped.error());
  co_return client;
}

// A share of the live connection, launching one under the slot when there is
// none (the slot is waited for at most 10 s on the link's clock).
runtime::Task<Result<std::shared_ptr<Client>>> connection() {
  // Tried first without the slot, so requests on a live connection never wait for a launch.
  if (auto client = live_connection()) co_return client;
  if (SHUTTING_DOWN.load()) co_return fail(std::string(kShuttingDown));
  auto locking = runtime::with_timeout(link_clock(), kLaunchSlotLimit, spawning_lock.lock());
  auto slot = co_await std::move(locking);
  if (!slot) co_return fail(std::string(kNotInTime));
  if (SHUTTING_DOWN.load()) co_return fail(std::string(kShuttingDown));
  // Another task may have launched one meanwhile.
  if (auto client = live_connection()) co_return client;
  auto launching = launch();
  co_return co_await std::move(launching);
}

// A share of the live connection, none when no helper runs.
template <class F>
runtime::Task<Result<std::optional<Json>>> if_running(F send) {
  auto client = live_connection();
  // No helper is a success with an empty value, which callers can tell apart from a failed
  // request.
  if (!client) co_return std::optional<Json>{};
  auto sending = send(*client);
  auto result = co_await std::move(sending);
  if (!result) co_return fail(result.error());
  co_return std::optional<Json>(std::move(*result));
}

}  // namespace

// Skips the failure check of request, so a live connection is used even when a failure is
// recorded; a new launch still checks the record.
runtime::Task<Result<Json>> request_once(std::string action, Json payload, std::uint64_t epoch) {
  auto connecting = connection();
  auto client = co_await std::move(connecting);
  if (!client) co_return fail(client.error());
  auto sent = (*client)->call(std::move(action), std::move(payload), epoch);
  co_return co_await std::move(sent);
}

// Accepts an answer for a later epoch whatever its state, as a newer decision has overtaken this
// one. For epoch 5, an answer of 7 passes, 5 passes only with the same `paused`, and 4 fails. A
// missing or wrongly typed field fails too.
Status acknowledged(const Json& result, bool paused, std::uint64_t epoch) {
  if (result.is_object()) {
    const auto found_epoch = result.find("epoch");
    const auto found_paused = result.find("paused");
    if (found_epoch != result.end() && found_paused != result.end() && found_paused->is_boolean()) {
      if (const auto acknowledged_epoch = protocol::written_unsigned(*found_epoch)) {
        if (*acknowledged_epoch > epoch || (*acknowledged_epoch == epoch && found_paused->get<bool>() == paused))
          return ok();
      }
    }
  }
  return fail(std::string(kNotAccepted));
}

namespace {
// Sends "control.sync" with `payload` on `client` and checks its answer.
runtime::Task<Status> sync_on(std::shared_ptr<Client> client, Json payload, bool paused, std::uint64_t epoch) {
  auto sending = client->call(std::string(support::helper_protocol::kControlSync.name), std::move(payload), epoch);
  const auto result = co_await std::move(sending);
  if (!result) co_return fail(result.error());
  co_return acknowledged(*result, paused, epoch);
}
}  // namespace

runtime::Task<Status> synchronize(bool paused, std::uint64_t epoch) {
  {
    std::lock_guard lock(control_lock);
    // An older decision is dropped and reported as success: with epoch 4 stored, a call with 3
    // changes nothing. An equal epoch replaces the stored decision.
    if (epoch < control_record.epoch) co_return ok();
    {
      std::lock_guard broken(broken_lock);
      // Only a resume clears a failure, and only one recorded at its own epoch or earlier; a pause
      // leaves the record in place.
      if (!paused && broken_record && broken_record->epoch <= epoch) broken_record.reset();
    }
    control_record = ControlRecord{paused, epoch};
  }
  if (auto client = live_connection()) {
    auto syncing = sync_on(std::move(client), Json{{"paused", paused}}, paused, epoch);
    co_return co_await std::move(syncing);
  }
  // With no helper there is nothing to pause, and the next launch sends the stored decision.
  if (paused) co_return ok();
  // Resuming needs a helper, so a status request is used to launch one; launch hands it the
  // decision stored above.
  auto asking = request(std::string(support::helper_protocol::kPermissionsStatus.name), Json::object(), epoch);
  const auto status = co_await std::move(asking);
  if (!status) co_return fail(status.error());
  co_return ok();
}

// Pauses without ever launching a helper. The failure record is left as it is.
runtime::Task<Status> suspend(std::uint64_t epoch) {
  {
    std::lock_guard lock(control_lock);
    if (epoch < control_record.epoch) co_return ok();
    control_record = ControlRecord{true, epoch};
  }
  if (auto client = live_connection()) {
    auto syncing = sync_on(std::move(client), Json{{"paused", true}}, true, epoch);
    co_return co_await std::move(syncing);
  }
  co_return ok();
}

// Sends the resume in two steps: synchronize stores the decision and makes sure a helper runs,
// then a second sync at the same epoch carries "resumeSharing". If the first step fails, the
// second is not sent.
runtime::Task<Status> allow_follow(std::uint64_t epoch) {
  auto resuming = synchronize(false, epoch);
  if (auto resumed = co_await std::move(resuming); !resumed) co_return resumed;
  auto sending = request(std::string(support::helper_protocol::kControlSync.name), Json{{"paused", false}, {"resumeSharing", true}}, epoch);
  const auto result = co_await std::move(sending);
  if (!result) co_return fail(result.error());
  co_return acknowledged(*result, false, epoch);
}

namespace {
// A missing key or a value that is not a boolean counts as not granted.
bool both_granted(const Json& status) {
  if (!status.is_object()) return false;
  const auto granted = [&](const char* key) {
    const auto found = status.find(key);
    return found != status.end() && found->is_boolean() && found->get<bool>();
  };
  return granted("screenRecording") && granted("accessibility");
}
}  // namespace

// Returns the permission status and, if a grant is awaited but not yet visible, asks a freshly
// launched helper once more. The relaunch is skipped when no permission was requested or when
// other requests are still open.
runtime::Task<Result<Json>> refresh(std::uint64_t epoch) {
  auto asking = request(std::string(support::helper_protocol::kPermissionsStatus.name), Json::object(), epoch);
  auto status = co_await std::move(asking);
  if (!status) co_return status;
  if (both_granted(*status)) {
    AWAITING_GRANT.store(false);
    co_return status;
  }
  if (!AWAITING_GRANT.load()) co_return status;
  {
    std::shared_ptr<Client> current;
    {
      std::lock_guard lock(process_lock);
      current = process_slot;
    }
    // Replacing the helper would fail the requests still waiting on it, so the current status is
    // returned and a later refresh can try again.
    if (current && current->waiting() > 0) co_return status;
  }
  // The old connection leaves the slot before anything is sent on it, so no
  // other task picks it up meanwhile.
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(process_lock);
    old = std::move(process_slot);
    process_slot.reset();
  }
  if (old) {
    // Retired first: the old helper's exit after "shutdown" must not count as
    // a failure of the link.
    old->retire();
    // The answer is ignored, because close ends the helper whether or not it complied.
    auto stopping = old->call("shutdown", Json::object(), 0);
    (void)co_await std::move(stopping);
    auto closing = old->close(std::string(kRelaunched), false);
    co_await std::move(closing);
  }
  // The slot is empty now, so this launches a new helper unless another task already has.
  auto renewing = request_once(std::string(support::helper_protocol::kPermissionsStatus.name), Json::object(), epoch);
  auto renewed = co_await std::move(renewing);
  if (renewed && both_granted(*renewed)) AWAITING_GRANT.store(false);
  co_return renewed;
}

// The inspected capture is named by `capture_epoch`, which is also the epoch expected; `epoch`
// belongs to the request itself. No helper is launched for it.
runtime::Task<Result<std::optional<Json>>> inspect_capture(std::uint64_t capture_epoch, std::uint64_t epoch) {
  namespace wire = support::helper_protocol;
  auto payload = wire::payload_of(wire::CaptureRequest{wire::CaptureInspection{
      .action = "inspect", .capture_epoch = capture_epoch, .expected_epoch = capture_epoch}});
  auto asking = if_running([&](Client& client) {
    return client.call(std::string(wire::kCaptureRequest.name), std::move(payload), epoch);
  });
  co_return co_await std::move(asking);
}

runtime::Task<Result<std::optional<Json>>> request_if_running(std::string action, Json payload, std::uint64_t epoch) {
  // The lambda refers to this coroutine's parameters, which stay valid because the coroutine waits
  // for the result.
  auto asking = if_running([&](Client& client) { return client.call(std::move(action), std::move(payload), epoch); });
  co_return co_await std::move(asking);
}

// Like request_if_running, but it reports a shutdown or a recorded failure as an error instead of
// an empty success.
runtime::Task<Result<std::optional<Json>>> request_unless_idle(std::string action, Json payload, std::uint64_t epoch) {
  if (SHUTTING_DOWN.load()) co_return fail(std::string(kShuttingDown));
  if (auto message = recorded_message()) co_return fail(*message);
  auto asking = if_running([&](Client& client) { return client.call(std::move(action), std::move(payload), epoch); });
  co_return co_await std::move(asking);
}

runtime::Task<Status> set_preview_scope(std::optional<std::string> owner, std::uint64_t revision) {
  // No owner at all is allowed, an empty one is not.
  if (revision > kMaxRevision || (owner && (owner->empty() || owner->size() > kMaxOwnerBytes)))
    co_return fail(std::string(kInvalidScope));
  {
    std::lock_guard lock(scope_lock);
    // With revision 4 stored, 3 is ignored as out of date. A 4 with another owner is refused,
    // since one revision must mean one scope, and a 4 with the same owner is sent again.
    if (revision < scope_record.revision) co_return ok();
    if (revision == scope_record.revision && owner != scope_record.owner) co_return fail(std::string(kScopeChanged));
    scope_record = ScopeRecord{owner, revision};
  }
  auto client = live_connection();
  // The stored scope is enough: launch sends it to the next helper.
  if (!client) co_return ok();
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(control_lock);
    epoch = control_record.epoch;
  }
  Json payload = Json::object();
  payload["owner"] = owner ? Json(*owner) : Json(nullptr);
  payload["revision"] = revision;
  auto sending = client->call(std::string(support::helper_protocol::kPreviewScope.name), std::move(payload), epoch);
  const auto result = co_await std::move(sending);
  if (!result) co_return fail(result.error());
  co_return ok();
}

// Passes an event on to the listener set at initialize. Events that cannot be read, or have no
// listener, are dropped.
void event(const Json& value) {
  const auto read = protocol::read_event(value);
  if (!read) return;
  if (const auto* selected = std::get_if<protocol::SharingSelected>(&*read)) {
    if (const auto listener = selected_listener.load()) listener(selected->payload);
  } else if (const auto* stopped = std::get_if<protocol::SharingStopped>(&*read)) {
    if (const auto listener = stopped_listener.load()) listener(stopped->epoch, stopped->control_epoch);
  } else if (const auto* invalidated = std::get_if<protocol::SharingInvalidated>(&*read)) {
    if (const auto listener = stopped_listener.load()) listener(invalidated->epoch, std::nullopt);
  }
}

// Records a link failure, pauses control and tells the application. Called by begin_close and by a
// failed launch.
void unavailable(std::string reason, std::uint64_t generation) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(control_lock);
    // When the current launch is 3, a report from connection 2 is ignored: its successor must not
    // be paused for it.
    if (generation != GENERATION.load()) return;
    control_record.paused = true;
    {
      std::lock_guard broken(broken_lock);
      // Uses the current control epoch, so a resume at that same epoch is enough to clear the
      // failure.
      broken_record = FailureRecord{reason, control_record.epoch};
    }
    epoch = control_record.epoch;
  }
  support::log::warn(kHelperTarget, "The Computer Use helper link failed", {{"reason", reason}});
  // During shutdown the failure is still recorded and logged, but the application is not told.
  if (SHUTTING_DOWN.load()) return;
  std::weak_ptr<host::App> app;
  {
    std::lock_guard lock(owner_lock);
    if (!owner_set) return;
    app = owner_app;
  }
  auto held = app.lock();
  const auto failed = failed_listener.load();
  if (!held || !failed) return;
  // Started as its own task, so the caller, which may be a reader, does not wait for the listener.
  computer_tasks::spawn(failed(std::move(held), epoch, std::move(reason)), "computer helper link failure");
}

runtime::Task<Status> shutdown() {
  SHUTTING_DOWN.store(true);
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(process_lock);
    client = std::move(process_slot);
    process_slot.reset();
  }
  if (!client) co_return ok();
  // Goes straight to the client, since request refuses everything once the flag is set.
  auto stopping = client->call("shutdown", Json::object(), 0);
  const auto stopped = co_await std::move(stopping);
  // Closed whether or not the helper answered; the result of the request is returned only after
  // the child is gone.
  auto closing = client->close(std::string(kStoppedAtExit), true);
  co_await std::move(closing);
  if (!stopped) co_return fail(stopped.error());
  co_return ok();
}

// ---- tests ----

namespace testing {

// Ends the connection, waits for readers and tasks, and only then clears the records, because a
// late task could otherwise write into the fresh state. GENERATION is not reset and keeps
// counting.
void reset() {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(process_lock);
    client = std::move(process_slot);
    process_slot.reset();
  }
  if (client) {
    client->retire();
    runtime::block_on(client->close(std::string(kStoppedAtExit), false));
    client.reset();
  }
  {
    auto& count = reader_count();
    std::unique_lock lock(count.lock);
    // Waits at most 10 s of real time, not on the link's clock, which a test may have replaced.
    count.done.wait_for(lock, std::chrono::seconds(10), [&] { return count.running == 0; });
  }
  (void)computer_tasks::wait_idle();
  computer_tasks::testing::restart();
  {
    std::lock_guard lock(control_lock);
    control_record = ControlRecord{};
  }
  {
    std::lock_guard lock(broken_lock);
    broken_record.reset();
  }
  {
    std::lock_guard lock(scope_lock);
    scope_record = ScopeRecord{};
  }
  {
    std::lock_guard lock(owner_lock);
    owner_app.reset();
    // Lets the next initialize set another application.
    owner_set = false;
  }
  {
    std::lock_guard lock(settings_lock);
    helper_override.reset();
    link_clock_value.reset();
  }
  SHUTTING_DOWN.store(false);
  AWAITING_GRANT.store(false);
}

void set_clock(std::shared_ptr<support::Clock> clock) {
  std::lock_guard lock(settings_lock);
  link_clock_value = std::move(clock);
}

// Returns the slot as it is, so the connection may already be closed.
std::shared_ptr<Client> current() {
  std::lock_guard lock(process_lock);
  return process_slot;
}

std::optional<std::string> recorded_failure() { return recorded_message(); }

Decision decision() {
  std::lock_guard lock(control_lock);
  return Decision{control_record.paused, control_record.epoch};
}

// While the guard is held no helper can be launched; a request that needs one waits for the slot
// and fails with kNotInTime at the limit.
runtime::Mutex::Guard hold_launch_slot() { return runtime::block_on(spawning_lock.lock()); }

std::size_t readers() {
  auto& count = reader_count();
  std::lock_guard lock(count.lock);
  return count.running;
}

}  // namespace testing

}  // namespace computer_helper
