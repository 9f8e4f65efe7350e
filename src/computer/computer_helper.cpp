#include "src/computer/computer_helper.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "src/computer/computer_capture.hpp"
#include "src/computer/computer_control.hpp"
#include "src/computer/computer_helper_testing.hpp"
#include "src/computer/computer_pool.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace computer_helper {

namespace protocol = support::helper_protocol;
using support::fail;
using support::ok;
using support::Result;
using support::Status;
using support::UniqueFd;

std::atomic<std::uint64_t> GENERATION{0};
std::atomic<bool> SHUTTING_DOWN{false};
std::atomic<bool> AWAITING_GRANT{false};

namespace {

constexpr std::string_view kHelperTarget = "orvella::computer_helper";
constexpr auto kLockPoll = std::chrono::milliseconds(2);
constexpr auto kExitPoll = std::chrono::milliseconds(10);

// ---- the module's state ----

struct ControlRecord {
  bool paused = true;
  std::uint64_t epoch = 0;
};
struct FailureRecord {
  std::string message;
  std::uint64_t epoch = 0;
};
struct ScopeRecord {
  std::optional<std::string> owner;
  std::uint64_t revision = 0;
};

// PROCESS: the current connection, live or closed.
std::mutex process_lock;
std::shared_ptr<Client> process_slot;
// SPAWNING: held by the one thread that launches a helper.
std::mutex spawning_lock;
// CONTROL: the last pause decision for the helper.
std::mutex control_lock;
ControlRecord control_record;
// BROKEN: the recorded link failure.
std::mutex broken_lock;
std::optional<FailureRecord> broken_record;
// PREVIEW_SCOPE: the last preview scope.
std::mutex scope_lock;
ScopeRecord scope_record;
// OWNER: the application, remembered once.
std::mutex owner_lock;
std::weak_ptr<host::App> owner_app;
bool owner_set = false;

std::mutex settings_lock;
std::optional<std::filesystem::path> helper_override;
std::shared_ptr<support::Clock> link_clock_value;

// Reader threads still running, over every connection. Never destroyed: a
// reader may still be finishing while the process exits.
struct ReaderCount {
  std::mutex lock;
  std::condition_variable done;
  std::size_t running = 0;
};
ReaderCount& reader_count() {
  static ReaderCount* const count = new ReaderCount;
  return *count;
}

std::shared_ptr<support::Clock> link_clock() {
  std::lock_guard lock(settings_lock);
  return link_clock_value ? link_clock_value : support::Clock::system();
}

// A share of the current connection when it is live.
std::shared_ptr<Client> live_connection() {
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
  if (auto home = environment_value("HOME"); home && !home->empty()) return home;
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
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
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR"}) {
    if (const auto value = environment_value(name)) environment.push_back(std::string(name) + "=" + *value);
  }
#endif
  return environment;
}

// The launch primitive: the helper with its standard input and output as
// pipes, its standard error on /dev/null, only its socket end kept, in "/".
// The permissions it uses are its own here (there is nothing to disclaim), so
// the disclaim step always succeeds.
Result<support::process::Child> spawn_disclaimed(const std::filesystem::path& path, std::vector<std::string> arguments,
                                                 std::vector<std::string> environment, int helper_socket) {
  if (path.native().find('\0') != std::string::npos) return fail(std::string(kBadPath));
  for (auto& entry : arguments)
    if (entry.find('\0') != std::string::npos) entry.clear();
  for (auto& entry : environment)
    if (entry.find('\0') != std::string::npos) entry.clear();
  std::erase(environment, std::string());
  support::process::Options options;
  options.executable = path;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.working_directory = "/";
  options.stdin_ = support::process::Stdio::pipe;
  options.stdout_ = support::process::Stdio::pipe;
  options.stderr_ = support::process::Stdio::null;
  options.keep_fds = {helper_socket};
  auto child = support::process::spawn(options);
  if (!child) {
    support::log::warn(kHelperTarget, "The Computer Use helper could not start", {{"error", child.error()}});
    return fail(std::string(kCouldNotStart));
  }
  return std::move(*child);
}

// Writes to a pipe with SIGPIPE held back for this thread only: a helper that
// closed its input is a write error, never the end of this process.
ssize_t write_pipe(int fd, const char* bytes, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t written = ::write(fd, bytes, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return written;
}

void empty_writer(Client::Writer& writer) {
  if (writer.fd && writer.socket) ::shutdown(writer.fd.get(), SHUT_RDWR);
  writer.fd.reset();
}

}  // namespace

// ---- where the helper lives ----

void set_helper_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(settings_lock);
  helper_override = std::move(path);
}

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
      if (!folder.has_parent_path() || folder.parent_path() == folder) return fail(std::string(kNoBundle));
      folder = folder.parent_path();
    }
    const std::string name(kHelperName);
    chosen = folder / "Helpers" / (name + ".app") / "Contents" / "MacOS" / name;
  }
  if (chosen->native().find('\0') != std::string::npos) return fail(std::string(kBadPath));
  std::error_code error;
  auto absolute = std::filesystem::absolute(*chosen, error);
  if (error || !std::filesystem::is_regular_file(absolute, error) || error) return fail(std::string(kMissing));
  return absolute;
}

// ---- Process ----

Result<std::optional<support::process::ExitStatus>> Process::try_wait() {
  std::lock_guard lock(mutex_);
  return child_.wait_for(std::chrono::milliseconds(0));
}

Result<support::process::ExitStatus> Process::wait() {
  std::lock_guard lock(mutex_);
  return child_.wait();
}

Status Process::kill() {
  const auto status = try_wait();
  if (!status) return fail(status.error());
  if (*status) return ok();
  std::lock_guard lock(mutex_);
  return child_.kill(SIGKILL);
}

bool Process::wait_until(const support::Clock& clock, support::Clock::Monotonic deadline) {
  return runtime::wait_on(clock, deadline, [&](std::chrono::nanoseconds left) {
    std::lock_guard lock(mutex_);
    const auto status = child_.wait_for(std::chrono::ceil<std::chrono::milliseconds>(left));
    return !status || status->has_value();
  });
}

// ---- Client ----

void Client::Reply::deliver(Result<Json> value) {
  {
    std::lock_guard lock(mutex);
    if (outcome) return;
    outcome = std::move(value);
  }
  ready.notify_all();
}

Client::Client(support::process::Child child, UniqueFd input, UniqueFd control, std::uint64_t generation,
               std::shared_ptr<support::Clock> clock)
    : process_(std::move(child)), generation_(generation), clock_(std::move(clock)) {
  input_.fd = std::move(input);
  control_.fd = std::move(control);
  control_.socket = true;
}

Result<std::shared_ptr<Client>> Client::spawn() {
  const std::uint64_t generation = GENERATION.fetch_add(1) + 1;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(std::string(kNoSocket));
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  const timeval send_limit{0, 100'000};
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0)
    return fail(std::string(kNoSendLimit));
  UniqueFd control_reader(::fcntl(ours.get(), F_DUPFD_CLOEXEC, 3));
  if (!control_reader) return fail(std::string(kNoControlReader));

  auto environment = helper_environment();
  std::vector<std::string> arguments{"--control-fd", std::to_string(theirs.get()), "--parent",
                                     std::to_string(::getpid())};
  const auto path = TRY(helper_path());

  auto child = spawn_disclaimed(path, std::move(arguments), std::move(environment), theirs.get());
  theirs.reset();
  if (!child) return fail(child.error());

  UniqueFd input = child->take_stdin();
  UniqueFd output = child->take_stdout();
  const int flags = input ? ::fcntl(input.get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return fail(std::string(kPipeUnbounded));
  }

  auto client =
      std::make_shared<Client>(std::move(*child), std::move(input), std::move(ours), generation, link_clock());
  if (!reader(client, std::move(output), protocol::Channel::action) ||
      !reader(client, std::move(control_reader), protocol::Channel::control)) {
    client->close(kReaderFailed, true);
    return fail(std::string(kReaderFailed));
  }
  return client;
}

std::size_t Client::waiting() {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

Result<Json> Client::call(std::string_view action, const Json& payload, std::uint64_t epoch) {
  if (closed()) return fail(std::string(kUnavailable));
  const bool control = protocol::is_control_action(action);
  const auto deadline = clock_->now() + (control ? std::chrono::nanoseconds(kControlDeadline)
                                                 : std::chrono::nanoseconds(kActionDeadline));
  const std::uint64_t id = next_id_.fetch_add(1);
  auto line = protocol::request_line(id, action, payload, epoch);
  if (!line) return fail(line.error());

  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_.size() >= kMaxWaiting) return fail(std::string(kBusy));
    pending_.emplace(id, reply);
  }

  if (auto written = write(control ? control_ : input_, *line, deadline); !written) {
    close(written.error(), true);
    return fail(written.error());
  }

  std::unique_lock lock(reply->mutex);
  const bool answered = runtime::wait_on(*clock_, deadline, [&](std::chrono::nanoseconds left) {
    return reply->ready.wait_for(lock, left, [&] { return reply->outcome.has_value(); });
  });
  if (answered) return std::move(*reply->outcome);
  lock.unlock();
  close(kStopped, true);
  return fail(std::string(kCancelled));
}

Status Client::write(Writer& writer, std::string_view line, support::Clock::Monotonic deadline) {
  while (!closed() && clock_->now() < deadline) {
    std::unique_lock lock(writer.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      runtime::block_for(*clock_, kLockPoll);
      continue;
    }
    if (!writer.fd) return fail(std::string(kInputClosed));
    std::size_t done = 0;
    while (done < line.size()) {
      if (closed()) {
        // The close left this writer to its holder: empty it now.
        empty_writer(writer);
        return fail(std::string(kInputTimedOut));
      }
      if (clock_->now() >= deadline) return fail(std::string(kInputTimedOut));
      const char* bytes = line.data() + done;
      const std::size_t size = line.size() - done;
      const ssize_t written =
          writer.socket ? ::send(writer.fd.get(), bytes, size, MSG_NOSIGNAL) : write_pipe(writer.fd.get(), bytes, size);
      if (written == 0) return fail(std::string(kInputClosed));
      if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          runtime::block_for(*clock_, kLockPoll);
          continue;
        }
        return fail(std::string(kInputDisconnected));
      }
      done += static_cast<std::size_t>(written);
    }
    return ok();
  }
  return fail(std::string(kInputTimedOut));
}

void Client::close(std::string_view reason, bool notify) {
  if (closed_.exchange(true)) return;
  if (notify && !retired_.load()) unavailable(std::string(reason), generation_);

  std::map<std::uint64_t, std::shared_ptr<Reply>> waiting;
  {
    std::lock_guard lock(pending_mutex_);
    waiting.swap(pending_);
  }
  for (auto& [id, reply] : waiting) reply->deliver(fail(std::string(reason)));

  for (Writer* writer : {&input_, &control_}) {
    std::unique_lock lock(writer->mutex, std::try_to_lock);
    if (lock.owns_lock()) empty_writer(*writer);
  }

  std::lock_guard lock(process_mutex_);
  const auto grace_end = clock_->now() + kExitGrace;
  for (;;) {
    const auto status = process_.try_wait();
    if (!status || *status) return;
    const auto now = clock_->now();
    if (now >= grace_end) break;
    process_.wait_until(*clock_, std::min(now + kExitPoll, grace_end));
  }
  if (process_.kill()) (void)process_.wait();
}

bool Client::reader(std::shared_ptr<Client> client, UniqueFd fd, protocol::Channel channel) {
  auto& count = reader_count();
  {
    std::lock_guard lock(count.lock);
    ++count.running;
  }
  try {
    std::thread([client = std::move(client), fd = std::move(fd), channel]() mutable {
      // Linux keeps 15 bytes of a thread's name: "computer-use-ev" and "computer-use-co".
      const std::string name(channel == protocol::Channel::action ? "computer-use-events" : "computer-use-control");
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      client->read_lines(std::move(fd), channel);
      client.reset();
      auto& count = reader_count();
      {
        std::lock_guard lock(count.lock);
        --count.running;
      }
      count.done.notify_all();
    }).detach();
    return true;
  } catch (const std::exception&) {
    {
      std::lock_guard lock(count.lock);
      --count.running;
    }
    count.done.notify_all();
    return false;
  }
}

void Client::read_lines(UniqueFd fd, protocol::Channel channel) {
  protocol::ClientLines lines(fd.get(), channel);
  for (;;) {
    auto line = lines.next();
    if (!line) break;
    auto message = protocol::interpret(*line);
    if (!message) break;
    if (auto* reply = std::get_if<protocol::Reply>(&*message)) {
      std::shared_ptr<Reply> waiting;
      {
        std::lock_guard lock(pending_mutex_);
        if (auto found = pending_.find(reply->id); found != pending_.end()) {
          waiting = std::move(found->second);
          pending_.erase(found);
        }
      }
      if (waiting) waiting->deliver(std::move(reply->outcome));
    } else {
      event(std::get<protocol::Event>(*message).value);
    }
  }
  close(kDisconnected, true);
}

// ---- the module's operations ----

void initialize(host::App& app) {
  std::lock_guard lock(owner_lock);
  if (owner_set) return;
  owner_app = app.weak_from_this();
  owner_set = true;
}

Result<Json> request(std::string_view action, Json payload, std::uint64_t epoch) {
  if (SHUTTING_DOWN.load()) return fail(std::string(kShuttingDown));
  const bool permission = action == "permissions.request";
  {
    std::lock_guard lock(broken_lock);
    if (permission) {
      broken_record.reset();
    } else if (broken_record) {
      return fail(broken_record->message);
    }
  }
  if (permission) AWAITING_GRANT.store(true);
  return request_once(action, std::move(payload), epoch);
}

Result<Json> request_once(std::string_view action, Json payload, std::uint64_t epoch) {
  auto client = live_connection();
  if (!client) {
    const auto clock = link_clock();
    const auto deadline = clock->now() + kLaunchSlotLimit;
    std::unique_lock slot(spawning_lock, std::defer_lock);
    for (;;) {
      if (SHUTTING_DOWN.load()) return fail(std::string(kShuttingDown));
      if (slot.try_lock()) break;
      if (clock->now() >= deadline) return fail(std::string(kNotInTime));
      runtime::block_for(*clock, kLockPoll);
    }
    client = live_connection();
    if (!client) {
      if (auto message = recorded_message()) return fail(*message);
      auto spawned = Client::spawn();
      if (!spawned) {
        unavailable(spawned.error(), GENERATION.load());
        return fail(spawned.error());
      }
      client = *spawned;
      {
        std::unique_lock lock(process_lock);
        if (SHUTTING_DOWN.load()) {
          lock.unlock();
          client->close(kShuttingDown, true);
          return fail(std::string(kShuttingDown));
        }
        process_slot = client;
      }
      ControlRecord decision;
      {
        std::lock_guard lock(control_lock);
        decision = control_record;
      }
      const auto synced = client->call("control.sync", Json{{"paused", decision.paused}}, decision.epoch);
      if (!synced) return fail(synced.error());
      TRY_STATUS(acknowledged(*synced, decision.paused, decision.epoch));
      ScopeRecord scope;
      {
        std::lock_guard lock(scope_lock);
        scope = scope_record;
      }
      Json scope_payload = Json::object();
      scope_payload["owner"] = scope.owner ? Json(*scope.owner) : Json(nullptr);
      scope_payload["revision"] = scope.revision;
      const auto scoped = client->call("preview.scope", scope_payload, decision.epoch);
      if (!scoped) return fail(scoped.error());
    }
  }
  return client->call(action, payload, epoch);
}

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

Status synchronize(bool paused, std::uint64_t epoch) {
  {
    std::lock_guard lock(control_lock);
    if (epoch < control_record.epoch) return ok();
    {
      std::lock_guard broken(broken_lock);
      if (!paused && broken_record && broken_record->epoch <= epoch) broken_record.reset();
    }
    control_record = ControlRecord{paused, epoch};
  }
  if (auto client = live_connection()) {
    const auto result = client->call("control.sync", Json{{"paused", paused}}, epoch);
    if (!result) return fail(result.error());
    return acknowledged(*result, paused, epoch);
  }
  if (paused) return ok();
  const auto status = request("permissions.status", Json::object(), epoch);
  if (!status) return fail(status.error());
  return ok();
}

Status suspend(std::uint64_t epoch) {
  {
    std::lock_guard lock(control_lock);
    if (epoch < control_record.epoch) return ok();
    control_record = ControlRecord{true, epoch};
  }
  if (auto client = live_connection()) {
    const auto result = client->call("control.sync", Json{{"paused", true}}, epoch);
    if (!result) return fail(result.error());
    return acknowledged(*result, true, epoch);
  }
  return ok();
}

Status allow_follow(std::uint64_t epoch) {
  TRY_STATUS(synchronize(false, epoch));
  const auto result = request("control.sync", Json{{"paused", false}, {"resumeSharing", true}}, epoch);
  if (!result) return fail(result.error());
  return acknowledged(*result, false, epoch);
}

namespace {
bool both_granted(const Json& status) {
  if (!status.is_object()) return false;
  const auto granted = [&](const char* key) {
    const auto found = status.find(key);
    return found != status.end() && found->is_boolean() && found->get<bool>();
  };
  return granted("screenRecording") && granted("accessibility");
}
}  // namespace

Result<Json> refresh(std::uint64_t epoch) {
  auto status = TRY(request("permissions.status", Json::object(), epoch));
  if (both_granted(status)) {
    AWAITING_GRANT.store(false);
    return status;
  }
  if (!AWAITING_GRANT.load()) return status;
  {
    std::shared_ptr<Client> current;
    {
      std::lock_guard lock(process_lock);
      current = process_slot;
    }
    if (current && current->waiting() > 0) return status;
  }
  {
    std::lock_guard lock(process_lock);
    auto old = std::move(process_slot);
    process_slot.reset();
    if (old) {
      // Retired first: the old helper's exit after "shutdown" must not count as
      // a failure of the link.
      old->retire();
      (void)old->call("shutdown", Json::object(), 0);
      old->close(kRelaunched, false);
    }
  }
  auto renewed = TRY(request_once("permissions.status", Json::object(), epoch));
  if (both_granted(renewed)) AWAITING_GRANT.store(false);
  return renewed;
}

Result<std::optional<Json>> inspect_capture(std::uint64_t capture_epoch, std::uint64_t epoch) {
  auto client = live_connection();
  if (!client) return std::optional<Json>{};
  Json payload = Json::object();
  payload["action"] = "inspect";
  payload["captureEpoch"] = capture_epoch;
  payload["expectedEpoch"] = capture_epoch;
  auto result = TRY(client->call("capture.request", payload, epoch));
  return std::optional<Json>(std::move(result));
}

Result<std::optional<Json>> request_if_running(std::string_view action, Json payload, std::uint64_t epoch) {
  auto client = live_connection();
  if (!client) return std::optional<Json>{};
  auto result = TRY(client->call(action, payload, epoch));
  return std::optional<Json>(std::move(result));
}

Status set_preview_scope(std::optional<std::string> owner, std::uint64_t revision) {
  if (revision > kMaxRevision || (owner && (owner->empty() || owner->size() > kMaxOwnerBytes)))
    return fail(std::string(kInvalidScope));
  {
    std::lock_guard lock(scope_lock);
    if (revision < scope_record.revision) return ok();
    if (revision == scope_record.revision && owner != scope_record.owner) return fail(std::string(kScopeChanged));
    scope_record = ScopeRecord{owner, revision};
  }
  auto client = live_connection();
  if (!client) return ok();
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(control_lock);
    epoch = control_record.epoch;
  }
  Json payload = Json::object();
  payload["owner"] = owner ? Json(*owner) : Json(nullptr);
  payload["revision"] = revision;
  const auto result = client->call("preview.scope", payload, epoch);
  if (!result) return fail(result.error());
  return ok();
}

void event(const Json& value) {
  if (!value.is_object()) return;
  const auto name = value.find("event");
  if (name == value.end() || !name->is_string()) return;
  const auto& text = name->get_ref<const std::string&>();
  const auto unsigned_member = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    return protocol::written_unsigned(*found);
  };
  if (text == "sharingSelected") {
    const auto payload = value.find("payload");
    computer::capture::helper_selected(payload == value.end() ? Json(nullptr) : *payload);
  } else if (text == "sharingStopped") {
    computer::capture::helper_stopped(unsigned_member("epoch").value_or(0), unsigned_member("controlEpoch"));
  } else if (text == "sharingInvalidated") {
    computer::capture::helper_stopped(unsigned_member("epoch").value_or(0), std::nullopt);
  }
}

void unavailable(std::string reason, std::uint64_t generation) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(control_lock);
    if (generation != GENERATION.load()) return;
    control_record.paused = true;
    {
      std::lock_guard broken(broken_lock);
      broken_record = FailureRecord{reason, control_record.epoch};
    }
    epoch = control_record.epoch;
  }
  support::log::warn(kHelperTarget, "The Computer Use helper link failed", {{"reason", reason}});
  if (SHUTTING_DOWN.load()) return;
  std::weak_ptr<host::App> app;
  {
    std::lock_guard lock(owner_lock);
    if (!owner_set) return;
    app = owner_app;
  }
  computer_pool::submit([app = std::move(app), epoch, reason = std::move(reason)] {
    const auto held = app.lock();
    if (!held) return;
    if (auto status = computer::control::unavailable(*held, epoch, reason, true))
      computer::control::synchronize(*held, std::move(*status));
  });
}

Status shutdown() {
  SHUTTING_DOWN.store(true);
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(process_lock);
    client = std::move(process_slot);
    process_slot.reset();
  }
  if (!client) return ok();
  const auto stopped = client->call("shutdown", Json::object(), 0);
  client->close(kStoppedAtExit, true);
  if (!stopped) return fail(stopped.error());
  return ok();
}

// ---- tests ----

namespace testing {

void reset() {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(process_lock);
    client = std::move(process_slot);
    process_slot.reset();
  }
  if (client) {
    client->retire();
    client->close(kStoppedAtExit, false);
    client.reset();
  }
  {
    auto& count = reader_count();
    std::unique_lock lock(count.lock);
    count.done.wait_for(lock, std::chrono::seconds(10), [&] { return count.running == 0; });
  }
  (void)computer_pool::wait_idle();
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

std::shared_ptr<Client> current() {
  std::lock_guard lock(process_lock);
  return process_slot;
}

std::optional<std::string> recorded_failure() { return recorded_message(); }

Decision decision() {
  std::lock_guard lock(control_lock);
  return Decision{control_record.paused, control_record.epoch};
}

std::unique_lock<std::mutex> hold_launch_slot() { return std::unique_lock(spawning_lock); }

std::size_t readers() {
  auto& count = reader_count();
  std::lock_guard lock(count.lock);
  return count.running;
}

}  // namespace testing

}  // namespace computer_helper
