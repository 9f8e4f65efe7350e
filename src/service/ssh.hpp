// SSH port forwards to remote instances of the local service: the table of
// connections (`SshState`), the worker thread of each connection ("orvella-ssh")
// that resolves the target with `ssh -G`, starts the forward with the system
// ssh and watches it, the remote health check through the forward, and the
// three commands. The checks and argument lists come from `ssh::policy`.
//
// No credential goes through a forward before ssh has bound it: every health
// check first confirms that the forward's own process group, and nothing
// else, listens on the local port.
//
// Locks: the registry lock, then an entry's error-buffer lock; the reader
// threads take only their buffer's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/commands/kinds.hpp"
#include "src/service/ssh_policy.hpp"
#include "support/result.hpp"

namespace host {
class App;
}
namespace support::http {
class Client;
}

namespace ssh {

inline constexpr std::size_t kMaxActive = 8;
inline constexpr std::size_t kPruneAbove = 31;
inline constexpr std::size_t kErrorBufferLimit = 8191;
inline constexpr std::size_t kMaxResolution = 131072;
inline constexpr std::size_t kMaxHealthBody = 65536;

inline constexpr std::string_view kUnavailable = "SSH state is unavailable";
// The refusal of the commands' caller column (src/service/command_rows.hpp).
inline constexpr std::string_view kMainAppOnly = "SSH connections are available only in the main Orvella app";
inline constexpr std::string_view kShuttingDown = "Orvella is shutting down";
inline constexpr std::string_view kGone = "This SSH connection no longer exists";
inline constexpr std::string_view kCancelled = "The SSH connection was cancelled";
inline constexpr std::string_view kStopped = "The SSH connection was stopped";
inline constexpr std::string_view kNotStarted = "The SSH process has not started";
inline constexpr std::string_view kPortInUse = "The local forwarding port is already in use. Choose another port or Automatic.";
inline constexpr std::string_view kNotResponding = "The remote Orvella service is not responding on the selected port";

enum class PollState { running, succeeded, failed };

// An owned ssh process. Destroying it stops it (a stop error is then ignored).
class Process {
 public:
  virtual ~Process() = default;
  virtual support::Result<PollState> poll() = 0;
  virtual support::Status stop() = 0;
  // The process group the process leads.
  virtual std::uint32_t group() const = 0;
};

// The standard error of an entry's current ssh process, as far as it is kept.
struct ErrorBuffer {
  std::mutex mutex;
  std::string text;
  bool ended = true;  // no reader, or the reader met the end of the stream
  std::condition_variable ended_changed;
};

// The one message of a resolution run's standard output: the text or an error.
class Capture {
 public:
  void set(support::Result<std::string> message);
  // Nothing when no message came within `limit`.
  std::optional<support::Result<std::string>> wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<support::Result<std::string>> message_;
};

struct Entry {
  policy::SshConnection record;
  std::shared_ptr<ErrorBuffer> errors = std::make_shared<ErrorBuffer>();
  std::unique_ptr<Process> process;
  bool forward = false;
};

struct Registry {
  std::map<std::string, Entry> entries;
  bool closing = false;
};

// Managed state: a shared handle to the table of connections.
class SshState {
 public:
  SshState();
  // The program started for both ssh runs (tests may name another ssh).
  explicit SshState(std::filesystem::path program);

  support::Result<policy::SshConnection> start(const policy::SshConnection& record);
  support::Result<std::vector<policy::SshConnection>> list();
  support::Result<PollState> poll(const std::string& id);
  support::Status healthy(const std::string& id, const support::Status& health);
  void failed(const std::string& id, const std::string& message);
  support::Result<policy::SshConnection> stop(const std::string& id);
  // Stops every ssh process and waits for the connection workers to end; later
  // starts are refused.
  void cleanup();

  // Runs a connection worker on an owner thread of its own ("orvella-ssh"),
  // which `cleanup` joins; a worker that cleans up itself ends by itself once
  // its body returns.
  support::Status start_worker(std::function<void()> body);
  // Waits for the time given; false, at once, when the table is closing.
  bool pause(std::chrono::milliseconds time);

  // Starts an ssh process for the entry; the capture of its output for the
  // resolution run, nothing for the forward.
  support::Result<std::shared_ptr<Capture>> spawn(const std::string& id, const std::vector<std::string>& arguments,
                                                  bool forward);
  // Takes the resolved target for the entry unless another active connection
  // already reaches it; the resolution process goes.
  support::Status admit(const std::string& id, const policy::Resolved& values);
  // The process group of the entry's forward.
  support::Result<std::uint32_t> forward_group(const std::string& id);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The worker's body: returns only when the connection has ended, with the
// message that ended it. The health checks go through `client` (the application's).
std::string run(SshState state, std::shared_ptr<support::http::Client> client, std::string id, policy::SshInput input,
                std::uint16_t local_port);

// One GET of "/global/health" through the forward.
support::Status health(support::http::Client& client, const policy::SshHttp& http);

// The command bodies.
support::Result<std::vector<policy::SshConnection>> ssh_list(host::App& app, commands::CallingWebview webview,
                                                             commands::State<SshState> state);
support::Result<policy::SshConnection> ssh_start(host::App& app, commands::CallingWebview webview,
                                                 commands::State<SshState> state, policy::SshInput input);
support::Result<policy::SshConnection> ssh_stop(host::App& app, commands::CallingWebview webview,
                                                commands::State<SshState> state, std::string id);

}  // namespace ssh
