// A stand-in for the Computer Use helper application, started by the link's
// tests from a scratch bundle (tests link or copy this program to
// "<bundle>/Contents/MacOS/Orvella Edu Computer Use" and point
// computer_helper::set_helper_path at it).
//
// Its files sit beside it (found through argv[0], the path it was started by):
// - record.jsonl (written): one JSON line per launch {"kind": "launch", "pid",
//   "args", "env" (each entry as hexadecimal bytes), "cwd", "fds": the open descriptors, "sockets": those that
//   are sockets} and one per line received {"kind": "line", "pid", "channel",
//   "text"}.
// - script.json (read at start, optional): how it answers.
//     {"actions": {"<action>": {"do": "reply" | "error" | "hang" | "hold" |
//        "exit" | "overlong" | "broken" | "empty" | "cut" (the reply without its
//        line feed, then exit 0), "result": ..., "error": "...",
//        "code": n, "event": {...} (sent before the reply), "delay_ms": n,
//        "repeat": n (the reply sent n times), "stay": true (no exit after
//        answering "shutdown")}},
//      "permissions": {"screenRecording": bool, "accessibility": bool},
//      "linger": true (stay after its channels end), "read_input": false
//      (never read standard input), "close_input": true (close it at start),
//      "greeting": "silent" (never send the challenge) or "foreign" (send a
//      line that is not one)}
//   "hold" keeps the request until the stub receives SIGUSR1, then answers it;
//   each held request is recorded as {"kind": "held", "pid", "id"}.
//      "capture": {"<capture action>": result, ...} (the result given for a
//        capture action in place of the capture status below)}
// It starts as the helper does: a challenge on the control socket that its
// parent must answer (exit 2 otherwise). Without a script entry it answers as
// a helper would: "control.sync" with
// its decision, "preview.scope" with the scope, "shutdown" with {} and then
// exits 0, the permission actions with a status, "picker.configure" with {},
// "capture.request" with the capture status of one window
// ("start" and "follow" begin it, "stop" and "permission" end it, "status"
// and "inspect" carry a frame, "pause" and "summary-pause" pause it).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/helper_protocol.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

namespace protocol = support::helper_protocol;
using Json = nlohmann::json;

std::filesystem::path folder;
Json script = Json::object();
std::mutex record_lock;
std::mutex action_write_lock;
std::mutex control_write_lock;
int control_fd = -1;

struct Held {
  protocol::Channel channel;
  std::uint64_t id;
  Json result;
};
std::mutex held_lock;
std::vector<Held> held;

std::atomic<bool> paused{true};
std::atomic<bool> capturing{false};
std::atomic<std::uint64_t> decision_epoch{0};

void record(const Json& entry) {
  std::lock_guard lock(record_lock);
  const std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  const int fd = ::open((folder / "record.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void write_raw(protocol::Channel channel, const std::string& bytes) {
  std::lock_guard lock(channel == protocol::Channel::action ? action_write_lock : control_write_lock);
  const int fd = channel == protocol::Channel::action ? 1 : control_fd;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = channel == protocol::Channel::action
                          ? ::write(fd, bytes.data() + done, bytes.size() - done)
                          : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(5);
    done += static_cast<std::size_t>(n);
  }
}

void send(protocol::Channel channel, const Json& message) {
  if (auto line = protocol::message_line(message)) write_raw(channel, *line);
}

Json default_result(const protocol::Envelope& request) {
  const auto& payload = request.payload;
  if (request.action == "control.sync") {
    if (payload.contains("paused") && payload["paused"].is_boolean()) {
      paused = payload["paused"].get<bool>();
      decision_epoch = request.epoch;
    }
    return Json{{"paused", paused.load()}, {"epoch", decision_epoch.load()}};
  }
  if (request.action == "preview.scope")
    return Json{{"owner", payload.value("owner", Json(nullptr))}, {"revision", payload.value("revision", Json(0))}};
  if (request.action == "shutdown") return Json::object();
  if (request.action == "picker.configure") return Json::object();
  if (request.action == "capture.request") {
    const auto what = payload.value("action", std::string());
    const auto scripted = script.value("capture", Json::object());
    if (scripted.contains(what)) return scripted[what];
    if (what == "start" || what == "follow") capturing = true;
    if (what == "stop" || what == "permission") capturing = false;
    Json status{{"active", false}, {"starting", false}, {"phase", "stopped"}, {"pauseReason", nullptr},
                {"recoverable", false}, {"revision", 0}, {"image", nullptr}, {"error", nullptr},
                {"epoch", payload.value("captureEpoch", Json(0))}};
    if (what == "stop") status["pauseReason"] = "user";
    if (what == "permission") status["pauseReason"] = "permission";
    if (!capturing) return status;
    if (what == "start" || what == "follow") {
      status["starting"] = true;
      status["phase"] = "starting";
    } else if (what == "pause" || what == "summary-pause") {
      status["recoverable"] = true;
      status["phase"] = "paused";
      status["pauseReason"] = "minimized";
    } else {
      status["active"] = true;
      status["phase"] = "live";
      status["revision"] = 3;
      if (what == "status" || what == "inspect") status["image"] = "data:image/png;base64,iVBORw0KGgo=";
    }
    return status;
  }
  if (request.action == "permissions.status" || request.action == "permissions.request") {
    const auto permissions = script.value("permissions", Json::object());
    return Json{{"screenRecording", permissions.value("screenRecording", false)},
                {"accessibility", permissions.value("accessibility", false)},
                {"paused", paused.load()},
                {"epoch", decision_epoch.load()},
                {"processId", ::getpid()},
                {"name", "Orvella Edu Computer Use"},
                {"protocol", 1}};
  }
  return Json{{"action", request.action}};
}

void serve(const protocol::Envelope& request, protocol::Channel channel) {
  const auto actions = script.value("actions", Json::object());
  const Json plan = actions.contains(request.action) ? actions[request.action] : Json::object();
  const std::string what = plan.value("do", std::string("reply"));
  if (plan.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(plan["delay_ms"].get<int>()));
  if (plan.contains("event")) send(channel, plan["event"]);
  if (what == "hang") return;
  if (what == "exit") std::_Exit(plan.value("code", 0));
  if (what == "broken") return write_raw(channel, "{broken\n");
  if (what == "empty") return write_raw(channel, "\n");
  if (what == "overlong") {
    const auto limit = protocol::line_limit(channel);
    // A JSON string one byte over the limit with its line feed.
    return write_raw(channel, "\"" + std::string(limit - 2, 'a') + "\"\n");
  }
  const Json result = plan.contains("result") ? plan["result"] : default_result(request);
  if (what == "cut") {
    auto line = protocol::message_line(protocol::success(request.id, result));
    if (line) line->pop_back();
    write_raw(channel, line.value_or(""));
    std::_Exit(0);
  }
  if (what == "hold") {
    {
      std::lock_guard lock(held_lock);
      held.push_back(Held{channel, request.id, result});
    }
    record(Json{{"kind", "held"}, {"pid", ::getpid()}, {"id", request.id}});
    return;
  }
  const int repeat = plan.value("repeat", 1);
  for (int i = 0; i < repeat; ++i) {
    if (what == "error") {
      send(channel, protocol::failure(request.id, plan.value("error", std::string())));
    } else {
      send(channel, protocol::success(request.id, result));
    }
  }
  if (request.action == "shutdown" && !plan.value("stay", false)) std::_Exit(0);
}

void read_channel(int fd, protocol::Channel channel) {
  protocol::HelperLines lines(channel);
  std::vector<char> chunk(protocol::kHelperReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!lines.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) std::_Exit(3);
    while (auto line = lines.take()) {
      record(Json{{"kind", "line"},
                  {"pid", ::getpid()},
                  {"channel", channel == protocol::Channel::action ? "action" : "control"},
                  {"text", *line}});
      auto request = protocol::check_request(*line, channel);
      if (!request) std::_Exit(4);
      std::thread([request = std::move(*request), channel] { serve(request, channel); }).detach();
    }
  }
  if (script.value("linger", false)) {
    for (;;) ::pause();
  }
  std::_Exit(0);
}

void release_on_signal(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::vector<Held> ready;
    {
      std::lock_guard lock(held_lock);
      ready.swap(held);
    }
    for (const auto& entry : ready) send(entry.channel, protocol::success(entry.id, entry.result));
  }
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  // Children are reaped by us, never by the kernel for a SIGCHLD left ignored by our parent.
  support::process::reset_child_signal();
  const auto fds = open_descriptors();
  Json sockets = Json::array();
  for (const int fd : fds) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) sockets.push_back(fd);
  }
  folder = std::filesystem::path(argv[0]).parent_path();
  {
    std::ifstream in(folder / "script.json");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      script = Json::parse(text.str(), nullptr, false);
      if (script.is_discarded() || !script.is_object()) script = Json::object();
    }
  }
  // Closed before the launch is recorded: a test that saw the launch writes to a closed pipe.
  if (script.value("close_input", false)) ::close(0);
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Json env = Json::array();
  // As hexadecimal bytes: the entries need not be UTF-8.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string hex;
    for (const char* c = *entry; *c != '\0'; ++c) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex.push_back(kDigits[static_cast<unsigned char>(*c) >> 4]);
      hex.push_back(kDigits[static_cast<unsigned char>(*c) & 15]);
    }
    env.push_back(hex);
  }
  char cwd[4096] = {};
  record(Json{{"kind", "launch"},
              {"pid", ::getpid()},
              {"args", args},
              {"env", env},
              {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
              {"fds", fds},
              {"sockets", sockets}});

  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--control-fd") control_fd = std::atoi(argv[i + 1]);
  if (control_fd < 3) return 2;
  const auto greeting = script.value("greeting", std::string());
  if (greeting == "silent" || greeting == "foreign") {
    if (greeting == "foreign") write_raw(protocol::Channel::control, "{\"hello\":1}\n");
    for (;;) ::pause();
  }
  if (!protocol::greet_parent(control_fd, ::getppid(), protocol::kGreetingWait)) return 2;

  sigset_t release;
  sigemptyset(&release);
  sigaddset(&release, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &release, nullptr);
  std::thread(release_on_signal, release).detach();
  std::thread(read_channel, control_fd, protocol::Channel::control).detach();
  if (script.value("read_input", true) && !script.value("close_input", false)) {
    read_channel(0, protocol::Channel::action);
  } else {
    for (;;) ::pause();
  }
  return 0;
}
