/*
 * Runs a small HTTP service that plays the application's local service. After checking its
 * arguments it records its start, applies the environment switches in a fixed order, listens,
 * prints the ready line and serves connections one after another. For each, serve_one reads a
 * request, authenticates it, routes it by path, records it and answers. The held decision and the
 * "not ready" counter are plain globals without a lock, because a single thread serves.
 * read_stand_in_record turns the record file back into the start entry and the requests.
 */
#include "tests/harness/service_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/crypto.hpp"
#include "tests/harness/plain_http.hpp"
#include "tests/harness/test_paths.hpp"

extern char** environ;

namespace test_support {

namespace {

using Json = support::json::Json;

constexpr const char* kUsage = R"(ridavavoviz-cli (stand-in local service for tests and development)

Usage:
  ridavavoviz-cli --print-logs --log-level WARN serve --hostname HOST --port PORT
  ridavavoviz-cli --version
  ridavavoviz-cli --help

Serves /global/health, /global/gateway-auth, /global/shutdown,
/global/computer-control and /global/dispose on HOST:PORT (0: any free port)
with HTTP Basic authentication for RIDAVAVOVIZ_SERVER_USERNAME and
RIDAVAVOVIZ_SERVER_PASSWORD, and prints orvella:server-ready:{"port":N} once
it listens. It ends when the process that ORVELLA_PARENT_PID names has ended,
as the application's local service does. Test switches (environment): ORVELLA_STAND_IN_RECORD=FILE,
ORVELLA_STAND_IN_START_DELAY_MS=N, ORVELLA_STAND_IN_HANG=1,
ORVELLA_STAND_IN_CRASH=SIGNAL, ORVELLA_STAND_IN_EXIT=CODE,
ORVELLA_STAND_IN_FLOOD=LINES, ORVELLA_STAND_IN_MIGRATION=10,50,done,
ORVELLA_STAND_IN_UNHEALTHY=1, ORVELLA_STAND_IN_READY_LINE=TEXT,
ORVELLA_STAND_IN_GRANDCHILD=1, ORVELLA_STAND_IN_VERSION=TEXT,
ORVELLA_STAND_IN_TERMINALS=PID,PID (what "inspect" names),
ORVELLA_STAND_IN_CHECKPOINT=MODE (how "prepare" is answered: ready (the
default, a 20 s lease), not-ready:N (N answers "not ready" first), never,
expired (a 2 s lease), redirect (302), empty (204), large (a 4097-byte body),
case (the id in upper case), duplicate (a key twice)),
ORVELLA_STAND_IN_COMPUTER_CONTROL=MODE (how "/global/computer-control" is
answered). The service holds one Computer Use decision, paused at epoch 0 at
start; a posted {"epoch":E,"paused":P} is adopted unless the held epoch is
newer, and the answer is the held decision {"paused":P,"epoch":E,"cancelled":N}
where N counts the decisions adopted so far. Modes: adopt (the default),
status:CODE (answers HTTP CODE, adopting nothing), mismatch (adopts, then
answers the other paused value at the same epoch), large (adopts, then answers
a 4097-byte body), reply:TEXT (adopts, then answers TEXT as it is), cut
(adopts, then closes the connection before the body it announced is complete).
ORVELLA_STAND_IN_COMPUTER_HOLD=FILE: on a posted decision, creates FILE.received
and answers only once FILE exists (at most 10 s later).
)";

// Tells an unset variable from an empty one, so a switch that is tested only for presence is on
// even with an empty value.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Writes to the descriptor itself, past stdio's buffer, so a line is out before a later signal or
// _exit could lose it.
void out_line(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

// Appends one JSON text per line and flushes it, so a test can read the file while the service
// still runs. dump() escapes line breaks inside strings, which keeps an entry on its line.
void record(const Json& entry) {
  const auto file = env(kStandInRecord);
  if (!file) return;
  std::ofstream out(*file, std::ios::app);
  out << entry.dump() << "\n";
  out.flush();
}

using Request = PlainRequest;
std::optional<Request> read_request(int fd) { return read_plain_request(fd); }

// A status not listed here gets the last reason, which suits the 503 of an unhealthy service.
void send_answer(int fd, int status, const Json& body) {
  const std::string text = body.dump();
  const char* reason = status == 200   ? "OK"
                       : status == 401 ? "Unauthorized"
                       : status == 403 ? "Forbidden"
                       : status == 404 ? "Not Found"
                                       : "Service Unavailable";
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                           "\r\nConnection: close\r\n\r\n";
  const std::string all = head + text;
  (void)!::write(fd, all.data(), all.size());
}

// ---- the quit checkpoint's endpoint ----
// "prepare" answers as ORVELLA_STAND_IN_CHECKPOINT says (see the usage text);
// "inspect" names the terminals of ORVELLA_STAND_IN_TERMINALS; "cancel" is
// always confirmed.

void record_request(const Request& request, const Json& authorization, int status) {
  record({{"method", request.method},
          {"path", request.path},
          {"authorization", authorization},
          {"gateway", nullptr},
          {"body", request.body},
          {"status", status}});
}

void answer_raw(int fd, const std::string& status_line, const std::string& extra_headers, const std::string& text) {
  const std::string all = "HTTP/1.1 " + status_line +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                          "\r\n" + extra_headers + "Connection: close\r\n\r\n" + text;
  (void)!::write(fd, all.data(), all.size());
}

// Reads the wall clock and not the steady one, since expiresAt is a time since the epoch that
// another process has to understand.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// How many "prepare" requests were answered "not ready" so far.
int not_ready_answers = 0;

// "cancel" and "inspect" are settled before the mode is read, so the mode bears on neither. Any
// other action is treated as "prepare". A body that is not an object counts as an empty action
// with an empty id.
void answer_checkpoint(int fd, const Json& request) {
  const auto action = request.is_object() ? request.value("action", std::string()) : std::string();
  const auto id = request.is_object() ? request.value("id", std::string()) : std::string();
  const auto reply = [&](bool ready, std::uint64_t expires_at) {
    Json body{{"id", id}, {"ready", ready}, {"expiresAt", expires_at}};
    return body;
  };
  if (action == "cancel") return answer_raw(fd, "200 OK", "", reply(false, 0).dump());
  if (action == "inspect") {
    Json body = reply(false, 0);
    body["terminals"] = Json::array();
    if (const auto list = env(kStandInTerminals)) {
      std::istringstream items(*list);
      std::string item;
      while (std::getline(items, item, ',')) body["terminals"].push_back(std::stoul(item));
    }
    return answer_raw(fd, "200 OK", "", body.dump());
  }
  const std::string mode = env(kStandInCheckpoint).value_or("ready");
  const std::uint64_t lease = now_ms() + 20000;
  // With not-ready:2 the counter is 0 and then 1 for the first two requests, which are answered
  // "not ready"; at 2 the comparison fails and the third request reaches the ready answer at the
  // end. The 10 is the length of "not-ready:".
  if (mode == "never" || (mode.starts_with("not-ready:") && not_ready_answers < std::stoi(mode.substr(10)))) {
    ++not_ready_answers;
    return answer_raw(fd, "200 OK", "", reply(false, lease).dump());
  }
  if (mode == "expired") return answer_raw(fd, "200 OK", "", reply(true, now_ms() + 2000).dump());
  if (mode == "redirect") return answer_raw(fd, "302 Found", "Location: /global/shutdown-elsewhere\r\n", "");
  if (mode == "empty") {
    // Written by hand because answer_raw would add a content type and length, and a 204 has no
    // body.
    const std::string head = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, head.data(), head.size());
    return;
  }
  if (mode == "large") {
    std::string text = reply(true, lease).dump();
    // Spaces after the object leave it valid JSON, so the size alone sets this answer apart. A
    // reply of 70 bytes gets 4027 of them; it has to be shorter than 4097 to begin with.
    text.append(4097 - text.size(), ' ');
    return answer_raw(fd, "200 OK", "", text);
  }
  if (mode == "case") {
    auto upper = id;
    // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Json body = reply(true, lease);
    body["id"] = upper;
    return answer_raw(fd, "200 OK", "", body.dump());
  }
  if (mode == "duplicate") {
    // The text is joined by hand because a Json object holds a key only once. Dumping the id
    // through Json still quotes and escapes it.
    const auto text =
        "{\"id\":" + Json(id).dump() + ",\"ready\":true,\"ready\":true,\"expiresAt\":" + std::to_string(lease) + "}";
    return answer_raw(fd, "200 OK", "", text);
  }
  answer_raw(fd, "200 OK", "", reply(true, lease).dump());
}

// ---- the Computer Use control endpoint ----
// The decision the service holds, and how many decisions it adopted.

struct ControlDecision {
  // Held for the life of the process; serve_one's thread is the only one to touch it.
  bool paused = true;
  std::uint64_t epoch = 0;
  std::uint32_t adopted = 0;
};
ControlDecision control_decision;

// The answer to a posted decision as ORVELLA_STAND_IN_COMPUTER_CONTROL says
// (see the usage text): its status and body.
std::pair<int, std::string> answer_computer_control(const Json& request) {
  const std::string mode = env(kStandInComputerControl).value_or("adopt");
  if (const auto hold = env(kStandInComputerHold)) {
    // The marker tells the test that the request has arrived. Until the wait ends no other
    // connection is served, as this is the serving thread.
    std::ofstream(*hold + ".received").flush();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(*hold) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Comes before the decision is looked at, so nothing is adopted: status:503 answers 503 and
  // leaves the held decision as it was. The 7 skips "status:".
  if (mode.starts_with("status:")) return {std::atoi(mode.c_str() + 7), Json({{"error", "refused"}}).dump()};
  const auto epoch = request.find("epoch");
  const auto paused = request.find("paused");
  // A negative or fractional epoch is not an unsigned number and is answered 400, with the held
  // decision unchanged.
  if (epoch == request.end() || !epoch->is_number_unsigned() || paused == request.end() || !paused->is_boolean())
    return {400, Json({{"error", "bad decision"}}).dump()};
  // An equal epoch is adopted too. With 5 held, a posted 5 or 6 is taken and counted, while a 4
  // changes nothing and is answered with the decision held at 5.
  if (epoch->get<std::uint64_t>() >= control_decision.epoch) {
    control_decision.paused = paused->get<bool>();
    control_decision.epoch = epoch->get<std::uint64_t>();
    ++control_decision.adopted;
  }
  Json held{{"paused", control_decision.paused},
            {"epoch", control_decision.epoch},
            {"cancelled", control_decision.adopted}};
  // Only the copy in the answer is turned round; the service still holds the value it adopted.
  if (mode == "mismatch") held["paused"] = !control_decision.paused;
  std::string text = held.dump();
  if (mode == "large") text.append(4097 - text.size(), ' ');
  if (mode.starts_with("reply:")) text = mode.substr(6);
  return {200, text};
}

void serve_one(int fd) {
  const auto request = read_request(fd);
  // A peer that leaves before its request is complete gets neither an answer nor an entry in the
  // record.
  if (!request) return;
  // Unset names count as empty. For the name u and the password p the text is u:p and the header
  // has to be "Basic dTpw".
  const std::string expected =
      "Basic " + support::crypto::base64_encode(env("RIDAVAVOVIZ_SERVER_USERNAME").value_or("") + ":" +
                                                env("RIDAVAVOVIZ_SERVER_PASSWORD").value_or(""));
  // An absent header is JSON null and not an empty text, so the record shows the difference and a
  // comparison with any text fails.
  const auto header = [&](const std::string& name) -> Json {
    const auto it = request->headers.find(name);
    return it == request->headers.end() ? Json(nullptr) : Json(it->second);
  };
  int status = 200;
  Json body = Json::object();
  // With exceptions off, a malformed body gives a discarded value, and an empty one is read as
  // null. Neither is an object, so the branches below test is_object() before they look inside.
  const auto parsed = Json::parse(request->body.empty() ? std::string("null") : request->body, nullptr, false);
  // Comes before the routing, so an unknown path without the right credentials is answered 401 and
  // not 404.
  if (header("authorization") != Json(expected)) {
    status = 401;
    body = {{"error", "unauthorized"}};
  } else if (request->path == "/global/health" && request->method == "GET") {
    if (env(kStandInUnhealthy)) status = 503;
    body = {{"healthy", status == 200}, {"version", env(kStandInVersion).value_or("0.0.1")}};
  } else if (request->path == "/global/gateway-auth") {
    // With no value in the environment the fallback is a control character, so a missing or empty
    // header is still refused.
    if (header("x-orvella-native-gateway") != Json(env("ORVELLA_NATIVE_GATEWAY_SECRET").value_or("\x01"))) {
      status = 403;
      body = {{"error", "forbidden"}};
    } else if (request->method == "GET") {
      body = {{"fingerprint", nullptr}, {"pending", nullptr}};
    } else {
      body = {{"updated", parsed.is_object() && parsed.contains("fingerprint")}};
    }
  } else if (request->path == "/global/shutdown" && request->method == "POST") {
    // Recorded before the answer is chosen, so the entry says 200 even when the mode then answers
    // 302 or 204.
    record_request(*request, header("authorization"), 200);
    answer_checkpoint(fd, parsed);
    return;
  } else if (request->path == "/global/computer-control" && request->method == "POST" && parsed.is_object()) {
    // Only an object gets this far; another body posted to this path falls through to the 404.
    const auto [answered, text] = answer_computer_control(parsed);
    // Written after the decision is settled but before the answer goes out, so a client that has
    // its answer finds the entry in the file.
    record({{"method", request->method},
            {"path", request->path},
            {"authorization", header("authorization")},
            {"contentType", header("content-type")},
            {"gateway", nullptr},
            {"body", request->body},
            {"status", answered}});
    if (env(kStandInComputerControl) == "cut") {
      // The head promises more than the body brings before the connection closes.
      const std::string all = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(text.size() + 16) + "\r\nConnection: close\r\n\r\n" + text;
      (void)!::write(fd, all.data(), all.size());
      return;
    }
    answer_raw(fd, std::to_string(answered) + (answered == 200 ? " OK" : " Refused"), "", text);
    return;
  } else if (request->path == "/global/dispose" && request->method == "POST") {
    body = Json::object();
  } else {
    status = 404;
    body = {{"error", "not found"}};
  }
  // The entry comes before the answer here too, for the same reason.
  record({{"method", request->method},
          {"path", request->path},
          {"authorization", header("authorization")},
          {"gateway", header("x-orvella-native-gateway")},
          {"body", request->body},
          {"status", status}});
  send_answer(fd, status, body);
}

// Ends this process once the application that started it (ORVELLA_PARENT_PID)
// has ended, however it ended: a test that kills the application leaves no
// service behind.
void end_with_the_application() {
  const auto parent = env("ORVELLA_PARENT_PID");
  if (!parent) return;
  const pid_t pid = static_cast<pid_t>(std::atol(parent->c_str()));
  if (pid <= 0) return;
  // A process descriptor keeps naming the same process even if its number is used again later.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) {
    // ESRCH means the application has already ended, so this process ends too. After any other
    // error the service runs on without the watch.
    if (errno == ESRCH) ::_exit(0);
    return;
  }
  // The descriptor becomes readable when the process ends; a wait broken by a signal is taken up
  // again. The thread is detached and leaves through _exit, so it ends the process whatever the
  // main thread is doing, a hang included.
  std::thread([handle] {
    pollfd ended{handle, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }).detach();
}

}  // namespace

// Returns 0 after help or version, 2 for arguments it cannot use and 3 when it cannot listen. Once
// it listens it does not return.
int run_service_stand_in(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out_line(env(kStandInVersion).value_or("0.0.1"));
    return 0;
  }
  const std::vector<std::string> fixed{"--print-logs", "--log-level", "WARN", "serve", "--hostname"};
  // Five fixed words, the host at 5, --port at 6 and the number at 7. The size is tested first,
  // which keeps the indices in range.
  if (args.size() != 8 || !std::equal(fixed.begin(), fixed.end(), args.begin()) || args[6] != "--port") {
    std::fprintf(stderr, "ridavavoviz-cli: unexpected arguments (try --help)\n");
    return 2;
  }
  const std::string host = args[5];
  int port = 0;
  try {
    port = std::stoi(args[7]);
  } catch (const std::exception&) {
    std::fprintf(stderr, "ridavavoviz-cli: the port %s is not a number\n", args[7].c_str());
    return 2;
  }

  Json start{{"argv", args}, {"pid", ::getpid()}, {"pgid", ::getpgid(0)}};
  Json environment = Json::object();
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    // Split at the first equals sign, so A=b=c is recorded as A with the value b=c.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  start["env"] = environment;
  if (env(kStandInGrandchild)) {
    // Forked before the watching thread exists. The sleeper stays in this process's group, and its
    // number goes into the start entry for the test to look up.
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    start["grandchild"] = child;
  }
  // Written before any switch can end, delay or hang the process, so those starts leave an entry
  // as well.
  record(start);
  end_with_the_application();

  out_line("stand-in local service starting");
  std::fprintf(stderr, "stand-in: a line on standard error\n");
  std::fflush(stderr);
  if (const auto flood = env(kStandInFlood)) {
    const int lines = std::atoi(flood->c_str());
    for (int i = 0; i < lines; ++i) out_line("flood line " + std::to_string(i));
  }
  if (const auto steps = env(kStandInMigration)) {
    std::istringstream list(*steps);
    std::string step;
    while (std::getline(list, step, ',')) out_line("sqlite-migration:" + step);
  }
  // Tested before the crash, the delay and the hang, so it wins when several are set; flood and
  // migration lines are already out by then.
  if (const auto code = env(kStandInExit)) {
    out_line("stand-in last words before exit");
    return std::atoi(code->c_str());
  }
  if (const auto sig = env(kStandInCrash)) {
    // The default action is restored below because an ignored signal stays ignored across exec and
    // would not end the process.
    out_line("stand-in last words before crash");
    ::signal(std::atoi(sig->c_str()), SIG_DFL);
    ::raise(std::atoi(sig->c_str()));
    // Reached only when the signal did not end the process, as SIGCHLD would not.
    return 99;
  }
  // Waits before the socket exists, so a client that tries meanwhile finds nobody listening.
  if (const auto delay = env(kStandInStartDelay))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay->c_str())));
  if (env(kStandInHang)) {
    // pause() returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets a restarted service bind a port whose earlier connections are still in TIME_WAIT.
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "ridavavoviz-cli: the hostname %s is not an IPv4 address\n", host.c_str());
    return 2;
  }
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "ridavavoviz-cli: cannot listen on %s:%d: %s\n", host.c_str(), port, std::strerror(errno));
    return 3;
  }
  // Asked after bind, when a port given as 0 has become a real number for the ready line.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Printed only once the socket listens, so a client that reacts to the line can connect. A given
  // text replaces the whole line, port included.
  if (const auto line = env(kStandInReadyLine))
    out_line(*line);
  else
    out_line("orvella:server-ready:{\"port\":" + std::to_string(ntohs(addr.sin_port)) + "}");
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // The next connection waits in the backlog until this one is answered and closed.
    serve_one(fd);
    ::close(fd);
  }
}

// Gives none for a file that is missing or has no entry yet, so a caller can simply try again
// while the service starts.
std::optional<StandInRecord> read_stand_in_record(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  StandInRecord out;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    auto entry = Json::parse(line, nullptr, false);
    // A line that is not valid JSON is passed over without counting as the first, so the start is
    // the first line that parses.
    if (entry.is_discarded()) continue;
    if (first)
      out.start = std::move(entry);
    else
      out.requests.push_back(std::move(entry));
    first = false;
  }
  if (first) return std::nullopt;
  return out;
}

std::filesystem::path stand_in_path() { return bin_dir() / "ridavavoviz-cli"; }

}  // namespace test_support
