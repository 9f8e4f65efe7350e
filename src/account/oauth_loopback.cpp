#include "src/account/oauth_loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>
#include <mutex>
#include <thread>

#include "host/app.hpp"
#include "src/commands/events.hpp"
#include "src/windows/window_reopen.hpp"
#include "src/windows/windows.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/fd.hpp"
#include "support/percent.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace license {

std::atomic<std::uint64_t> OAUTH_ATTEMPT{0};

namespace {

using namespace std::chrono_literals;
using Clock = support::Clock;

constexpr std::size_t kMaxBuffered = 8191;
constexpr std::size_t kMaxBlankAt = 8188;
constexpr std::size_t kReadPiece = 1024;
constexpr auto kRequestLimit = 1s;
constexpr auto kExtension = 60s;
constexpr auto kIdlePoll = 25ms;
constexpr auto kRetryRead = 10ms;

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kSeeOther = "303 See Other";
constexpr std::string_view kBadRequest = "400 Bad Request";

// The value of the current attempt, next to its number.
struct AttemptValue {
  std::mutex mutex;
  std::uint64_t attempt = 0;
  std::optional<support::Secret> value;
};
AttemptValue& attempt_value() {
  static AttemptValue v;
  return v;
}

bool current(std::uint64_t attempt) { return OAUTH_ATTEMPT.load() == attempt; }

std::string open_token() {
  auto uuid = support::crypto::uuid_v4();
  std::erase(uuid, '-');
  return uuid;
}

// The application's logo: a dark teal rounded square with a white sparkle and
// a curved band.
constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" width="40" height="40" aria-hidden="true">)"
    R"(<rect width="512" height="512" rx="115" fill="#0B4F4A"/>)"
    R"(<path d="M256 96c10 62 38 90 100 100-62 10-90 38-100 100-10-62-38-90-100-100 62-10 90-38 100-100z" fill="#fff"/>)"
    R"(<path d="M112 344c72 48 216 48 288 0v40c-72 48-216 48-288 0z" fill="#fff"/></svg>)";

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="same-origin">
<title>Return to Orvella</title>
<style>
:root { color-scheme: light dark; }
body { margin: 0; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  color: #191919; background: #fff; display: flex; min-height: 100vh; align-items: center; justify-content: center; }
@media (prefers-color-scheme: dark) { body { color: #f4f4f4; background: #212121; } }
main { max-width: 380px; width: 100%; padding: 24px; text-align: center; }
.logo { width: 40px; height: 40px; margin: 0 auto 16px; }
h1 { font-size: 24px; margin: 0 0 12px; }
button { min-height: 44px; width: 100%; max-width: 280px; border-radius: 22px; border: 0; font-size: 16px;
  background: #0B4F4A; color: #fff; cursor: pointer; }
button:disabled { opacity: 0.5; cursor: default; }
</style>
</head>
<body>
<main>
<div class="logo" role="img" aria-label="Orvella">{{LOGO}}</div>
<h1>Return to Orvella</h1>
<p>Your browser sign-in has been received. Open Orvella to finish opening your workspace.</p>
<form method="post" action="{{OPEN_PATH}}"><button id="open" type="submit">Open Orvella</button></form>
<p id="status" role="status">You can close this tab.</p>
</main>
<script>
history.replaceState(null, "", "/signed-in");
var expiry = Date.now() + {{OPEN_WAIT_MS}};
function expire() {
  if (Date.now() < expiry) return;
  document.getElementById("open").disabled = true;
  document.getElementById("status").textContent = "This handoff has expired. Open Orvella from the Dock.";
}
setTimeout(expire, Math.max(0, expiry - Date.now()));
window.addEventListener("pageshow", expire);
</script>
</body>
</html>
)";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Listener {
  support::Clock::Monotonic started;
  support::UniqueFd socket;
  std::uint64_t attempt;
  std::uint16_t port;
  support::Secret value;
  LoopbackHooks hooks;
};

void serve(Listener l) {
  const auto& clock = *l.hooks.clock;
  const std::string expected_host = "127.0.0.1:" + std::to_string(l.port);
  const std::string expected_origin = "http://" + expected_host;
  auto deadline = l.started + l.hooks.lifetime;
  std::string open_path = "/open/" + open_token();
  bool received = false;
  if (!current(l.attempt)) return;
  for (;;) {
    if (clock.now() >= deadline) return;
    const int fd = ::accept4(l.socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::sleep_for(kIdlePoll);
        if (!current(l.attempt)) return;
        continue;
      }
      return;
    }
    support::UniqueFd connection(fd);
    timeval limit{0, 100'000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string buffer;
    const auto request_deadline = clock.now() + kRequestLimit;
    while (current(l.attempt) && clock.now() < deadline && clock.now() < request_deadline &&
           buffer.size() <= kMaxBuffered) {
      char piece[kReadPiece];
      const auto n = ::recv(fd, piece, sizeof piece, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          std::this_thread::sleep_for(kRetryRead);
          continue;
        }
        break;
      }
      if (n == 0) break;
      buffer.append(piece, static_cast<std::size_t>(n));
      if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    }
    if (!current(l.attempt) || clock.now() >= deadline) return;

    std::optional<OauthTicket> ticket;
    bool open = false;
    std::string reply;
    const auto parsed = loopback::parse(buffer, expected_host);
    if (parsed && !received && parsed->method == "GET") {
      if (auto t = loopback::ticket_of(parsed->target, l.value)) ticket = OauthTicket{std::move(*t), l.port};
    }
    const auto wait_ms = [&] {
      const auto left = deadline - clock.now();
      return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    };
    if (ticket) {
      received = true;
      deadline = std::max(deadline, clock.now() + std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::min<std::chrono::seconds>(l.hooks.lifetime, kExtension)));
      reply = loopback::answer(kOk, loopback::handoff_page(open_path, wait_ms()));
    } else if (parsed && received && parsed->method == "GET" && parsed->target == "/signed-in") {
      reply = loopback::answer(kOk, loopback::handoff_page(open_path, wait_ms()));
    } else if (parsed && received && parsed->method == "POST" && parsed->origin == expected_origin &&
               parsed->target == open_path) {
      open = true;
      open_path = "/open/" + open_token();
      reply = loopback::answer(kSeeOther, "", "Location: /signed-in\r\n");
    } else {
      reply = loopback::answer(kBadRequest, kUnavailableSentence);
    }
    write_all(fd, reply);
    if (current(l.attempt)) {
      if (ticket && l.hooks.ticket) l.hooks.ticket(std::move(*ticket));
      if (open && l.hooks.open) l.hooks.open();
    }
    connection.reset();
    if (!current(l.attempt)) return;
  }
}

}  // namespace

std::string urldecode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return support::utf8::lossy(support::percent::decode(spaced));
}

namespace loopback {

std::optional<Parsed> parse(std::string_view buffer, std::string_view expected_host) {
  const auto blank = buffer.find("\r\n\r\n");
  if (blank == std::string_view::npos || blank > kMaxBlankAt) return std::nullopt;
  const auto head = buffer.substr(0, blank);
  if (!support::utf8::valid(head)) return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  const auto request_line = lines.front();
  const auto first = request_line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = request_line.find(' ', first + 1);
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos)
    return std::nullopt;
  Parsed out;
  out.method = std::string(request_line.substr(0, first));
  out.target = std::string(request_line.substr(first + 1, second - first - 1));
  const auto version = request_line.substr(second + 1);
  if (out.method.empty() || (version != "HTTP/1.0" && version != "HTTP/1.1")) return std::nullopt;
  if (out.target.empty() || out.target.front() != '/' || (out.target.size() > 1 && out.target.starts_with("//")))
    return std::nullopt;
  std::optional<std::string> host;
  bool content_length = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto name = line.substr(0, colon);
    for (const unsigned char c : name)
      if (!std::isalnum(c) && c != '-') return std::nullopt;
    const auto value = support::ascii::trim(line.substr(colon + 1), support::ascii::blanks);
    for (const unsigned char c : value)
      if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (support::ascii::iequals(name, "host")) {
      if (host) return std::nullopt;
      host = std::string(value);
    } else if (support::ascii::iequals(name, "origin")) {
      if (out.origin) return std::nullopt;
      out.origin = std::string(value);
    } else if (support::ascii::iequals(name, "content-length")) {
      if (content_length || value != "0") return std::nullopt;
      content_length = true;
    } else if (support::ascii::iequals(name, "transfer-encoding")) {
      return std::nullopt;
    }
  }
  if (!host || *host != expected_host) return std::nullopt;
  return out;
}

std::optional<std::string> ticket_of(std::string_view target, const support::Secret& attempt_value) {
  const auto question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/callback") return std::nullopt;
  const auto query = target.substr(question + 1);
  std::optional<std::string> ticket;
  bool decided = false;
  std::optional<std::string> state;
  for (std::size_t start = 0; start <= query.size();) {
    const auto end = std::min(query.find('&', start), query.size());
    const auto piece = query.substr(start, end - start);
    start = end + 1;
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const auto name = piece.substr(0, equals);
    const auto value = piece.substr(equals + 1);
    if (!decided && (name == "code" || name == "ticket" || name == "activation_code")) {
      decided = true;
      auto decoded = urldecode(value);
      if (!decoded.empty()) ticket = std::move(decoded);
    } else if (!state && name == kAttemptParameter) {
      state = urldecode(value);
    }
  }
  // The callback belongs to this attempt only when it carries the attempt's value.
  if (!state || !support::crypto::constant_time_equal(*state, attempt_value.expose())) return std::nullopt;
  return ticket;
}

std::string answer(std::string_view status, std::string_view body, std::string_view extra_header) {
  std::string out;
  out.reserve(body.size() + 512);
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  out += extra_header;
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Referrer-Policy: same-origin\r\n";
  out +=
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
      "base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string handoff_page(std::string_view open_path, long long open_wait_ms) {
  std::string page(kPage);
  replace_all(page, "{{LOGO}}", kLogo);
  replace_all(page, "{{OPEN_PATH}}", open_path);
  replace_all(page, "{{OPEN_WAIT_MS}}", std::to_string(open_wait_ms));
  return page;
}

}  // namespace loopback

support::Result<std::uint16_t> start_loopback(LoopbackHooks hooks) {
  const auto failed = [] { return support::fail(std::string(kLoopbackFailed)); };
  support::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return failed();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed();
  if (::listen(socket.get(), 16) != 0) return failed();
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return failed();
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return failed();
  const auto port = ntohs(address.sin_port);
  auto random = support::crypto::random_bytes(32);
  if (!random) return failed();
  support::Secret value(support::crypto::base64url_encode(*random));
  const auto attempt = ++OAUTH_ATTEMPT;
  {
    auto& slot = attempt_value();
    std::lock_guard lock(slot.mutex);
    slot.attempt = attempt;
    slot.value = value;
  }
  const auto started = hooks.clock->now();
  Listener listener{started, std::move(socket), attempt, port, std::move(value), std::move(hooks)};
  try {
    // The listener ends by itself: at its deadline, or when a newer attempt starts.
    std::thread(serve, std::move(listener)).detach();
  } catch (const std::system_error&) {
    return failed();  // the socket closed with the listener's state
  }
  return port;
}

std::optional<support::Secret> current_attempt_value() {
  auto& slot = attempt_value();
  std::lock_guard lock(slot.mutex);
  if (!slot.value || slot.attempt != OAUTH_ATTEMPT.load()) return std::nullopt;
  return slot.value;
}

support::Result<std::uint16_t> start_oauth_loopback(host::App& app) {
  LoopbackHooks hooks;
  const std::weak_ptr<host::App> weak = app.weak_from_this();
  hooks.ticket = [weak](OauthTicket ticket) {
    // Only the sign-in window's page listens for the ticket.
    if (auto a = weak.lock()) (void)events::emit_to(*a, windows::kLicenseLabel, ticket);
  };
  hooks.open = [weak] {
    if (auto a = weak.lock()) runtime::spawn(window_reopen::request_window_reopen(a), "request_window_reopen");
  };
  return start_loopback(std::move(hooks));
}

}  // namespace license
