/*
 * Opens port forwards by running the system ssh program and keeps a locked table of their state.
 * ssh_start checks the input, adds a record and hands run to a worker thread; run has ssh resolve
 * its configuration, lets admit compare the result with the other connections, then starts the
 * forward and probes the remote service through it until something ends it. The message run
 * returns goes to failed, which stores it only if the record is still active. Copies of SshState
 * share one Shared, so commands and workers see the same table. The table lock is not held while a
 * worker pauses or probes, so a stop can take effect in between and the worker's next table call
 * reports it.
 */
#include "src/service/ssh.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <span>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/http/http.hpp"
#include "src/account_store/license.hpp"
#include "src/service/server.hpp"
#include "support/crypto.hpp"
#include "support/net/http_client.hpp"
#include "support/owner_thread.hpp"
#include "support/process_supervised.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace ssh {

namespace {

using namespace std::chrono_literals;
using policy::SshConnection;
using policy::SshStatus;
using support::json::Json;

constexpr auto kResolutionLimit = 5s;
constexpr auto kResolutionPoll = 50ms;
constexpr auto kOutputWait = 1s;
constexpr auto kConnectLimit = 20s;
constexpr auto kConnectPoll = 200ms;
constexpr auto kConfirmPause = 250ms;
constexpr auto kWatchPoll = 250ms;
// Process polls between two health checks while monitoring: 20 polls of 250 ms put about 5 s
// between checks, while a dead ssh process is noticed after about 250 ms.
constexpr int kPollsPerCheck = 20;
constexpr auto kHealthLimit = 900ms;
constexpr auto kStopLimit = 5s;
// How long error_text waits for the end of the standard error. Its callers hold the table lock, so
// this also bounds how long the wait can block other users of the table.
constexpr auto kErrorDrain = 500ms;

// The ssh process on the runtime: its output readers are tasks it owns, which
// end with it.
class NativeProcess final : public Process {
 public:
  explicit NativeProcess(support::process::Supervised child) : child_(std::move(child)) {}
  ~NativeProcess() override { (void)stop(); }

  // Does not block. An exit without success, including death by a signal, counts as failed.
  support::Result<PollState> poll() override {
    const auto status = child_.child().try_wait();
    if (!status) return PollState::running;
    return status->success() ? PollState::succeeded : PollState::failed;
  }

  // The group is killed first so that helpers ssh started in it go too; the child itself is killed
  // only if it has not been reaped yet. The wait then reaps it, for at most kStopLimit. The
  // destructor calls this as well, so resetting an entry's process kills it and can block for that
  // long.
  support::Status stop() override {
    auto& child = child_.child();
    (void)child.kill_group(SIGKILL);
    if (!child.try_wait() && !child.kill(SIGKILL)) return support::fail("Could not stop the SSH process");
    const auto waited = child.wait_for(kStopLimit);
    if (!waited || !*waited) return support::fail("Could not finish stopping the SSH process");
    return support::ok();
  }

  // Equals the child's pid because spawn starts it with new_process_group, which makes it the
  // leader of its own group.
  std::uint32_t group() const override { return static_cast<std::uint32_t>(child_.pid()); }

 private:
  support::process::Supervised child_;
};

// Linux accepts at most 15 characters here; a longer name is refused and, with the result ignored,
// the thread keeps its old name.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The next bytes of `pipe` into `chunk`; 0 at its end, on a failure and at the stop.
runtime::Task<std::size_t> read_some(support::process::Pipe& pipe, std::span<char> chunk) {
  boost::system::error_code ec;
  const auto n = co_await pipe.async_read_some(boost::asio::buffer(chunk.data(), chunk.size()),
                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec ? 0 : n;
}

// Copies the standard error into `buffer` while it holds at most the limit.
runtime::Task<void> read_errors(support::process::Pipe pipe, std::shared_ptr<ErrorBuffer> buffer) {
  // The end is marked however the reader ends (the stream's end or the process's stop).
  struct Ended {
    // A reference of its own, so the buffer outlives the entry if the entry is replaced or erased
    // before the reader's frame is destroyed.
    std::shared_ptr<ErrorBuffer> buffer;
    ~Ended() {
      {
        std::lock_guard lock(buffer->mutex);
        buffer->ended = true;
      }
      buffer->ended_changed.notify_all();
    }
  } ended{buffer};
  std::array<char, 1024> chunk;
  for (;;) {
    auto read = read_some(pipe, chunk);
    const auto n = co_await std::move(read);
    if (n == 0) break;
    // Locked after the co_await, so the mutex is not held while the reader is suspended. This
    // mutex nests inside the table lock: error_text takes it with the table held, so a reader must
    // not call into SshState while holding it.
    std::lock_guard lock(buffer->mutex);
    // Past the limit the loop goes on reading and drops the bytes. Were it to stop, the pipe would
    // fill up and ssh would block on its next write. The size is tested before appending, so the
    // last chunk kept may carry the text past the limit.
    if (buffer->text.size() <= kErrorBufferLimit)
      buffer->text += support::utf8::lossy(std::string_view(chunk.data(), n));
  }
}

// Collects the resolver's whole standard output and delivers it as one message, either the text or
// the reason there is none. When the process is stopped nothing is delivered, and a waiter runs
// into its own time limit.
runtime::Task<void> capture_output(support::process::Pipe pipe, std::shared_ptr<Capture> capture) {
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    boost::system::error_code ec;
    const auto n = co_await pipe.async_read_some(boost::asio::buffer(chunk),
                                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof) break;
    if (ec == boost::asio::error::operation_aborted) co_return;  // the process was stopped
    if (ec) {
      capture->set(support::fail("Could not read SSH configuration"));
      co_return;
    }
    text.append(chunk.data(), n);
    // Tested after each append, so text holds at most kMaxResolution plus one 4096-byte chunk
    // before the reader gives up.
    if (text.size() > kMaxResolution) {
      capture->set(support::fail("SSH configuration output exceeded its limit"));
      co_return;
    }
  }
  // Checked on the complete text, because a multi-byte character may be split between two chunks
  // and neither half would be valid alone.
  if (!support::utf8::valid(text)) {
    capture->set(support::fail("Could not read SSH configuration"));
    co_return;
  }
  capture->set(std::move(text));
}

// Local port, files and credentials are left out on purpose of the comparison: two records that
// differ only in those still lead to the same remote service.
bool same_target(const SshConnection& a, const SshConnection& b) {
  return a.host == b.host && a.user == b.user && a.port == b.port && a.remote_port == b.remote_port;
}

// What the process wrote to its standard error. Once it has exited, what it
// wrote last (the reason it gave up) may still be on its way through the pipe:
// the reader gets a moment to reach the end first.
std::string error_text(const Entry& entry) {
  // The limit is needed because a process that inherited the pipe can keep it open after ssh has
  // exited; the text gathered so far is returned then.
  std::unique_lock lock(entry.errors->mutex);
  entry.errors->ended_changed.wait_for(lock, kErrorDrain, [&] { return entry.errors->ended; });
  return entry.errors->text;
}

// Call with the table lock held. Callers that want ssh's own reason must read error_text before
// this, as list does. The password is dropped because a failed record stays in the table and is
// still listed.
void mark_failed(Entry& entry, std::string message) {
  entry.record.status = SshStatus::failed;
  entry.record.error = std::move(message);
  entry.record.http.password.reset();
  if (entry.process) {
    (void)entry.process->stop();
    entry.process.reset();
  }
  entry.forward = false;
}

// A local port for the forward: `wanted`, or one the system chooses.
support::Result<std::uint16_t> choose_port(std::optional<std::uint16_t> wanted) {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 asks the system for a free port, and getsockname below reads back which one it gave.
  // With a wanted port of 8080 the bind either gets 8080 or the function fails; it does not fall
  // back to another.
  addr.sin_port = htons(wanted.value_or(0));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0)
    return support::fail("The local forwarding port is unavailable. Choose another port or Automatic.");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return support::fail("Could not choose a local forwarding port");
  return ntohs(addr.sin_port);
}

// A health check that goes out only once the forward's own process group, and
// nothing else, listens on the local port.
support::Status confirmed_health(SshState& state, const std::string& id, support::http::Client& client,
                                 const policy::SshHttp& http, std::uint16_t local_port) {
  // The request carries the server password when one is set, so the listener is identified before
  // anything is sent. forward_group takes and releases the table lock, which leaves the table free
  // during the request.
  const auto group = TRY(state.forward_group(id));
  switch (server::port_listeners(group, local_port)) {
    case server::PortListeners::none:
      return support::fail(std::string(kNotResponding));
    case server::PortListeners::other:
      return support::fail(std::string(kPortInUse));
    case server::PortListeners::group_only:
      break;
  }
  return health(client, http);
}

}  // namespace

// ---- the capture channel ----

void Capture::set(support::Result<std::string> message) {
  {
    // The first message wins; later ones are dropped, so what a waiter has seen cannot change.
    std::lock_guard lock(mutex_);
    if (message_) return;
    message_ = std::move(message);
  }
  ready_.notify_all();
}

// An empty optional means the time ran out, which differs from a delivered failure. The message is
// copied out and stays in place, so waiting again gives the same answer.
std::optional<support::Result<std::string>> Capture::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return message_.has_value(); });
  return message_;
}

// ---- the table ----

struct SshState::Shared {
  license::PoisonMutex mutex;
  Registry registry;
  std::filesystem::path program;

  // The connection workers, apart from the table so that a worker's pause never
  // holds the table's lock.
  // Each worker is one job on an owner thread of its own: stopping it joins
  // the thread once the job has returned.
  struct Worker {
    std::unique_ptr<support::owner_thread::OwnerThread> thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Guards stopping and workers, and is the mutex that pause waits on. Do not join a running
  // worker while holding it: a worker waking from pause needs it to go on.
  std::mutex workers_mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<Worker> workers;
};

SshState::SshState() : SshState("/usr/bin/ssh") {}
SshState::SshState(std::filesystem::path program) : shared_(std::make_shared<Shared>()) {
  shared_->program = std::move(program);
}

// Declares the guard and a registry reference in the calling function and holds the lock to the
// end of its scope. It returns a failure when the lock is refused, so it fits only functions that
// return a Result or Status; failed and cleanup return nothing and lock by hand.
#define SSH_LOCKED(guard)                                            \
  auto guard = shared_->mutex.lock();                                \
  if (!guard) return support::fail(std::string(kUnavailable));       \
  auto& registry = shared_->registry

// Reserves the connection before any process exists. The closing check, the duplicate check, the
// count and the insertion share one lock hold, so two simultaneous starts cannot both pass for the
// same target or both take the last place.
support::Result<SshConnection> SshState::start(const SshConnection& record) {
  SSH_LOCKED(held);
  if (registry.closing) return support::fail(std::string(kShuttingDown));
  std::size_t active = 0;
  for (const auto& [_, entry] : registry.entries) {
    if (!policy::active(entry.record.status)) continue;
    ++active;
    if (same_target(entry.record, record)) return support::fail("This SSH connection is already open or connecting");
  }
  if (active >= kMaxActive) return support::fail("Disconnect an SSH connection before opening another (maximum 8)");
  // Finished records are kept for list to show and are removed only once the table has grown past
  // kPruneAbove. Active ones are not touched.
  if (registry.entries.size() > kPruneAbove)
    std::erase_if(registry.entries, [](const auto& item) { return !policy::active(item.second.record.status); });
  registry.entries[record.id].record = record;
  return record;
}

support::Result<std::vector<SshConnection>> SshState::list() {
  SSH_LOCKED(held);
  std::vector<SshConnection> out;
  for (auto& [_, entry] : registry.entries) {
    // Only forwards are polled here. A resolver is expected to exit, and its result is judged by
    // run; treating that exit as a failure would break each connection between its two phases.
    if (entry.forward && policy::active(entry.record.status)) {
      // An active forward without a process is treated like one whose process failed.
      const auto polled = entry.process ? entry.process->poll() : support::Result<PollState>(PollState::failed);
      if (!polled || *polled != PollState::running) mark_failed(entry, policy::failure(error_text(entry)));
    }
    out.push_back(entry.record);
  }
  return out;
}

support::Result<PollState> SshState::poll(const std::string& id) {
  SSH_LOCKED(held);
  const auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return support::fail(std::string(kGone));
  if (!policy::active(it->second.record.status)) return support::fail(std::string(kStopped));
  if (!it->second.process) return support::fail(std::string(kNotStarted));
  return it->second.process->poll();
}

// Records the outcome of a probe made beforehand without the lock, so the entry is looked up and
// its process polled again here: either may have changed during the request. A failure returned
// from here ends the worker, whose final call to failed then updates the record.
support::Status SshState::healthy(const std::string& id, const support::Status& health) {
  SSH_LOCKED(held);
  const auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return support::fail(std::string(kGone));
  auto& entry = it->second;
  if (!policy::active(entry.record.status)) return support::fail(std::string(kStopped));
  if (!entry.process) return support::fail(std::string(kNotStarted));
  const auto polled = TRY(entry.process->poll());
  if (polled != PollState::running) return support::fail(policy::failure(error_text(entry)));
  if (health) {
    entry.record.status = SshStatus::ready;
    entry.record.error.reset();
    return support::ok();
  }
  // A failed probe ends a connection that was never ready. Once it has been ready, the same
  // failure only turns it to unavailable and returns ok, so monitoring goes on and a later good
  // probe makes it ready again.
  if (entry.record.status == SshStatus::connecting) return health;
  entry.record.status = SshStatus::unavailable;
  entry.record.error = health.error();
  return support::ok();
}

void SshState::failed(const std::string& id, const std::string& message) {
  auto held = shared_->mutex.lock();
  if (!held) return;
  const auto it = shared_->registry.entries.find(id);
  // Leaves a record that is no longer active as it is. After a user's stop the worker still
  // arrives here with its closing message, and the record must remain stopped; likewise a reason
  // that list has already stored is not overwritten.
  if (it == shared_->registry.entries.end() || !policy::active(it->second.record.status)) return;
  mark_failed(it->second, message);
}

support::Result<SshConnection> SshState::stop(const std::string& id) {
  SSH_LOCKED(held);
  const auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return support::fail(std::string(kGone));
  auto& entry = it->second;
  if (entry.process) {
    // If the process cannot be stopped, the function returns with the entry unchanged, still
    // holding the process, so that stop can be called again.
    TRY_STATUS(entry.process->stop());
    entry.process.reset();
  }
  entry.forward = false;
  entry.record.status = SshStatus::stopped;
  entry.record.error.reset();
  entry.record.http.password.reset();
  return entry.record;
}

// Ends every connection for good: closing makes start and spawn refuse from now on, and stopping
// does the same for start_worker and pause. Processes are stopped before the workers are joined.
void SshState::cleanup() {
  auto held = shared_->mutex.lock();
  if (!held) return;
  shared_->registry.closing = true;
  for (auto& [_, entry] : shared_->registry.entries) {
    if (entry.process) {
      (void)entry.process->stop();
      entry.process.reset();
    }
    entry.forward = false;
    entry.record.status = SshStatus::stopped;
    entry.record.http.password.reset();
  }
  // The table lock must be released before the joins below, because a worker on its way out takes
  // it in poll and failed. Holding it would leave both sides waiting.
  held.reset();

  std::vector<Shared::Worker> workers;
  {
    std::lock_guard lock(shared_->workers_mutex);
    shared_->stopping = true;
    // Moved out so that the joins happen without workers_mutex, which a worker leaving pause has
    // to take again.
    workers = std::move(shared_->workers);
  }
  shared_->wake.notify_all();
  // A worker that cleans up itself ends once its body returns (the owner
  // thread's own stop); every other one is joined here.
  for (auto& worker : workers) worker.thread->stop();
}

support::Status SshState::start_worker(std::function<void()> body) {
  std::lock_guard lock(shared_->workers_mutex);
  if (shared_->stopping) return support::fail(std::string(kShuttingDown));
  // Finished workers are joined when the next one starts. Only those with done set are stopped, so
  // the join does not wait for a body that might need the mutex held here.
  std::erase_if(shared_->workers, [](Shared::Worker& worker) {
    if (!worker.done->load()) return false;
    worker.thread->stop();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    auto thread = std::make_unique<support::owner_thread::OwnerThread>("orvella-ssh", support::Clock::system());
    thread->post([body = std::move(body), done]() mutable {
      body();
      // Destroys the captures, among them the worker's copy of SshState, before done is set. That
      // copy keeps Shared alive, and Shared in turn owns this thread.
      body = nullptr;
      done->store(true);
    });
    shared_->workers.push_back({std::move(thread), done});
  } catch (const std::system_error&) {
    return support::fail("Could not start the SSH connection worker");
  }
  return support::ok();
}

// True when the full time has passed, false as soon as cleanup has set stopping, even if that
// happened before the call. Callers must return on false, since cleanup is waiting to join them.
bool SshState::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(shared_->workers_mutex);
  return !shared_->wake.wait_for(lock, time, [this] { return shared_->stopping; });
}

support::Result<std::shared_ptr<Capture>> SshState::spawn(const std::string& id,
                                                          const std::vector<std::string>& arguments, bool forward) {
  // Held through the start of the process and its storing in the entry, so stop and cleanup see
  // either no process or one they can kill.
  SSH_LOCKED(held);
  if (registry.closing) return support::fail(std::string(kShuttingDown));
  const auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return support::fail(std::string(kGone));
  auto& entry = it->second;
  // A stop between the worker's steps has changed the status by now, and this check keeps a
  // process from being started for a connection the user has already given up.
  if (entry.record.status != SshStatus::connecting) return support::fail(std::string(kCancelled));

  support::process::Options options;
  options.executable = shared_->program;
  options.arguments = arguments;
  options.stdin_ = support::process::Stdio::null;
  // A forward has no output to collect, so the returned capture is null for it; only the
  // resolver's output is piped. Standard error is read in both phases.
  options.stdout_ = forward ? support::process::Stdio::null : support::process::Stdio::pipe;
  options.stderr_ = support::process::Stdio::pipe;
  options.new_process_group = true;
  auto child = support::process::Supervised::start(options);
  if (!child) return support::fail("System OpenSSH could not start. Check that /usr/bin/ssh is installed.");

  std::shared_ptr<Capture> capture;
  auto errors = std::make_shared<ErrorBuffer>();
  errors->ended = false;  // until its reader meets the end
  if (!forward) {
    capture = std::make_shared<Capture>();
    child->attach(capture_output(child->take_stdout(), capture), "ssh configuration output");
  }
  // The readers are attached before the child is moved into the entry, which from then on owns the
  // process and its readers together.
  child->attach(read_errors(child->take_stderr(), errors), "ssh standard error");
  entry.process = std::make_unique<NativeProcess>(std::move(*child));
  entry.forward = forward;
  entry.errors = std::move(errors);
  return capture;
}

// Repeats the duplicate check of start with the resolved values, because different spellings can
// name one target. If the alias "work" resolves to host build, user dev, port 22, and an active
// entry already has those values and the same remote port, the newcomer is refused here although
// start let it in.
support::Status SshState::admit(const std::string& id, const policy::Resolved& values) {
  SSH_LOCKED(held);
  const auto own = registry.entries.find(id);
  for (const auto& [other_id, entry] : registry.entries) {
    if (other_id == id || !policy::active(entry.record.status)) continue;
    if (own != registry.entries.end() && entry.record.host == values.host && entry.record.user == values.user &&
        entry.record.port == values.port && entry.record.remote_port == own->second.record.remote_port)
      return support::fail("This remote SSH service already has an active connection");
  }
  if (own == registry.entries.end()) return support::fail(std::string(kGone));
  auto& entry = own->second;
  if (entry.record.status != SshStatus::connecting) return support::fail(std::string(kCancelled));
  // The resolved values replace what the user typed, so later calls to start and admit compare
  // against the real target.
  entry.record.host = values.host;
  entry.record.user = values.user;
  entry.record.port = values.port;
  // Drops the finished resolver. Until the forward is spawned, poll and forward_group answer
  // kNotStarted.
  entry.process.reset();
  entry.forward = false;
  return support::ok();
}

support::Result<std::uint32_t> SshState::forward_group(const std::string& id) {
  SSH_LOCKED(held);
  const auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return support::fail(std::string(kGone));
  if (!policy::active(it->second.record.status)) return support::fail(std::string(kStopped));
  // The forward flag matters: during resolution the entry does hold a process, but its group is
  // not the one that should be listening.
  if (!it->second.process || !it->second.forward) return support::fail(std::string(kNotStarted));
  return it->second.process->group();
}

#undef SSH_LOCKED

// ---- the worker ----

support::Status health(support::http::Client& client, const policy::SshHttp& http) {
  support::http::Request request;
  request.url = http.url + "/global/health";
  request.allow_plain_http = true;
  // The address is this machine's loopback, which a proxy would not connect to the local forward.
  request.no_proxy = true;
  request.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHealthLimit);
  request.max_body = kMaxHealthBody;
  // Without a password no Authorization header is sent, even if a user name was given. The default
  // name is used only when there is a password and no name.
  if (http.password) {
    const auto pair = http.username.value_or("ridavavoviz") + ":" + *http.password;
    request.headers.emplace_back("Authorization", "Basic " + support::crypto::base64_encode(pair), true);
  }
  const std::string invalid = "The selected port did not return a valid Orvella health response";
  // Starts out as a failure, so an exception from the fetch below is reported as the service not
  // responding.
  support::http::Outcome<support::http::Response> answer =
      std::unexpected(support::http::Error{support::http::ErrorKind::failed, ""});
  try {
    answer = runtime::block_on(client.fetch(std::move(request)));
  } catch (const std::exception&) {
  }
  if (!answer) {
    // An oversized body means something did answer, though not as expected, so it gets the message
    // for an invalid response and not the one for no response.
    if (answer.error().kind == support::http::ErrorKind::too_large) return support::fail(invalid);
    return support::fail(std::string(kNotResponding));
  }
  const int status = answer->head.status;
  if (status == 401 || status == 403)
    return support::fail("The remote Orvella service rejected its server username or password");
  if (status < 200 || status > 299)
    return support::fail("The remote service did not return a successful Orvella health response");
  if (!support::utf8::valid(answer->body)) return support::fail("Could not read the remote service health response");
  const auto parsed = support::json::parse_strict(answer->body, {.max_bytes = kMaxHealthBody, .max_depth = 64});
  if (!parsed || !parsed->is_object()) return support::fail(invalid);
  const auto healthy = parsed->find("healthy");
  const auto version = parsed->find("version");
  // Only the JSON value true counts: {"healthy":true,"version":"1"} passes, while "healthy":1,
  // "healthy":"true" or an empty version does not.
  if (healthy == parsed->end() || *healthy != Json(true) || version == parsed->end() || !version->is_string() ||
      version->get_ref<const std::string&>().empty())
    return support::fail(invalid);
  return support::ok();
}

// Runs on the worker thread for the life of the connection. It has no successful return: every way
// out is a message saying why the connection ended.
std::string run(SshState state, std::shared_ptr<support::http::Client> client, std::string id, policy::SshInput input,
                std::uint16_t local_port) {
  // Resolution.
  auto capture = state.spawn(id, policy::resolver(input), false);
  if (!capture) return capture.error();
  if (!*capture) return "SSH configuration output is unavailable";
  const auto resolution_deadline = std::chrono::steady_clock::now() + kResolutionLimit;
  for (;;) {
    const auto polled = state.poll(id);
    if (!polled) return polled.error();
    if (*polled == PollState::failed)
      return "SSH could not read this configuration. Check the selected config file in your terminal.";
    if (*polled == PollState::succeeded) break;
    if (std::chrono::steady_clock::now() >= resolution_deadline) return "SSH configuration resolution timed out";
    if (!state.pause(kResolutionPoll)) return std::string(kShuttingDown);
  }
  // The process exiting and its reader reaching the end of the pipe are separate events, so the
  // output may arrive shortly after success was polled.
  const auto output = (*capture)->wait(kOutputWait);
  if (!output) return "SSH configuration output timed out";
  if (!*output) return output->error();
  const auto values = policy::resolved(**output);
  if (!values) return values.error();

  // Admission and the forward.
  if (auto admitted = state.admit(id, *values); !admitted) return admitted.error();
  if (auto forward = state.spawn(id, policy::arguments(input, *values, local_port), true); !forward)
    return forward.error();
  if (!client) return "Could not initialize the remote health check";
  policy::SshHttp http;
  http.url = "http://127.0.0.1:" + std::to_string(local_port);
  http.username = input.username;
  http.password = input.password;

  // Connecting.
  const auto connect_deadline = std::chrono::steady_clock::now() + kConnectLimit;
  for (;;) {
    const auto polled = state.poll(id);
    if (!polled) return polled.error();
    if (*polled != PollState::running) {
      // poll only reports that the process is gone. list marks the entry failed with the reason
      // taken from ssh's standard error, and that text is returned in preference to the general
      // message below.
      const auto listed = state.list();
      if (!listed) return listed.error();
      for (const auto& record : *listed)
        if (record.id == id && record.error) return *record.error;
      return "The SSH process stopped during connection";
    }
    const auto checked = confirmed_health(state, id, *client, http, local_port);
    if (checked) break;
    // Another process on the port will not become this forward by waiting, so there is no retry,
    // unlike a port where nothing listens yet.
    if (checked.error() == kPortInUse) return checked.error();
    // Checked only after a failed probe, so a probe that succeeds just past the 20 s still
    // connects, and at least one probe is made.
    if (std::chrono::steady_clock::now() >= connect_deadline) return "Connection timed out. " + checked.error();
    if (!state.pause(kConnectPoll)) return std::string(kShuttingDown);
  }

  // Confirmation.
  if (!state.pause(kConfirmPause)) return std::string(kShuttingDown);
  if (auto ready = state.healthy(id, confirmed_health(state, id, *client, http, local_port)); !ready)
    return ready.error();

  // Monitoring.
  for (;;) {
    for (int i = 0; i < kPollsPerCheck; ++i) {
      if (!state.pause(kWatchPoll)) return std::string(kShuttingDown);
      const auto polled = state.poll(id);
      if (!polled) return polled.error();
      if (*polled != PollState::running) return "The SSH connection ended. Connect again to restore access.";
    }
    if (auto recorded = state.healthy(id, confirmed_health(state, id, *client, http, local_port)); !recorded)
      return recorded.error();
  }
}

// ---- commands ----

support::Result<std::vector<SshConnection>> ssh_list(host::App&, commands::CallingWebview,
                                                     commands::State<SshState> state) {
  return state->list();
}

support::Result<SshConnection> ssh_start(host::App& app, commands::CallingWebview, commands::State<SshState> state,
                                         policy::SshInput input) {
  // Here a returned value is the reason for refusal, and an empty one means the input is accepted.
  if (auto refused = policy::validate(input)) return support::fail(std::move(*refused));
  std::optional<std::filesystem::path> home;
  if (!app.dirs().home.empty()) home = app.dirs().home;
  // Both paths are expanded in place, so the checks below, the record and the ssh arguments all
  // use the same resulting path.
  for (auto* file : {&input.config_file, &input.identity_file}) {
    if (!*file) continue;
    **file = TRY(policy::path(**file, home));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(**file, ec))
      return support::fail("The selected SSH config or key file does not exist");
  }
  // A configuration that can run commands is never handed to ssh, not even to resolve it.
  if (input.config_file)
    if (auto refused = policy::refused_config_file(*input.config_file)) return support::fail(std::move(*refused));
  const auto local_port = TRY(choose_port(input.local_port));

  SshConnection record;
  record.id = support::crypto::uuid_v4();
  record.host = input.host;
  record.user = input.user.value_or("");
  record.port = input.port.value_or(22);
  record.remote_port = input.remote_port;
  record.local_port = local_port;
  record.config_file = input.config_file;
  record.identity_file = input.identity_file;
  record.http = policy::SshHttp{"http://127.0.0.1:" + std::to_string(local_port), input.username, input.password};
  // Must come before the worker starts, because its first spawn looks the entry up by id and fails
  // when there is none.
  auto added = TRY(state->start(record));

  auto started = state->start_worker([state = *state, client = platform::http::client(app), id = record.id,
                                      input = std::move(input), local_port]() mutable {
    name_thread("orvella-ssh");
    auto message = run(state, std::move(client), id, std::move(input), local_port);
    state.failed(id, message);
  });
  if (!started) {
    // Without a worker nobody would ever finish this record; marking it failed frees its place
    // among the active connections.
    state->failed(record.id, started.error());
    return support::fail(started.error());
  }
  return added;
}

support::Result<SshConnection> ssh_stop(host::App&, commands::CallingWebview, commands::State<SshState> state,
                                        std::string id) {
  return state->stop(id);
}

}  // namespace ssh
