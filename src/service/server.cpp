#include "src/service/server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url.hpp>

#include "host/app.hpp"
#include "platform/http/http.hpp"
#include "src/guards/profile.hpp"
#include "src/service/server_settings.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/net/http_client.hpp"
#include "support/utf8.hpp"

namespace server {

namespace {

namespace log = support::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "ridavavoviz_lib::server";
constexpr auto kProbeSpacing = 100ms;
constexpr auto kProbeLimit = 7s;

// The listening sockets on 127.0.0.1:port (their inode numbers).
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> out;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == wanted && state == "0A") out.insert(inode);
  }
  return out;
}

// The socket inodes held by the live members of process group `group`.
std::set<std::string> group_sockets(std::uint32_t group) {
  std::set<std::string> out;
  const auto processes = cli::list_processes();
  if (!processes) return out;
  for (const auto& process : *processes) {
    if (process.group != static_cast<long>(group) || process.state == 'Z') continue;
    std::error_code ec;
    fs::directory_iterator fds(fs::path("/proc") / std::to_string(process.pid) / "fd", ec);
    for (; !ec && fds != fs::directory_iterator(); fds.increment(ec)) {
      std::error_code link_ec;
      const auto target = fs::read_symlink(fds->path(), link_ec).string();
      if (!link_ec && target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
    }
  }
  return out;
}

// True when a member of process group `group` holds a socket listening on
// 127.0.0.1:port.
bool group_listens_on(std::uint32_t group, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  const auto held = group_sockets(group);
  return std::any_of(inodes.begin(), inodes.end(), [&](const std::string& inode) { return held.contains(inode); });
}

// One pause of kProbeSpacing; when the service ends first, `text` with how it ended.
runtime::Task<std::optional<std::string>> ended_during_pause(const Termination& end,
                                                             std::shared_ptr<support::Clock> clock,
                                                             std::string_view text) {
  auto ending = runtime::with_timeout(std::move(clock), kProbeSpacing, end.get());
  auto ended = co_await std::move(ending);
  if (!ended) co_return std::nullopt;
  if (*ended) co_return std::string(text) + " (" + cli::describe(**ended) + ")";
  co_return std::string(text);
}

// Looks at the port at once, then after every pause, until a member of
// `group` listens on it or the service ends.
runtime::Task<support::Status> until_group_listens(std::uint32_t group, std::uint16_t port, Termination end,
                                                   std::shared_ptr<support::Clock> clock) {
  for (;;) {
    auto check = runtime::blocking([&] { return group_listens_on(group, port); });
    if (co_await std::move(check)) co_return support::ok();
    auto pause = ended_during_pause(end, clock, server_ready::kTerminatedBeforePort);
    if (auto ended = co_await std::move(pause)) co_return support::fail(std::move(*ended));
  }
}

}  // namespace

Termination watch_termination(runtime::OneshotReceiver<cli::TerminatedPayload> terminated) {
  auto [end_tx, end] = runtime::shared_future<cli::TerminatedPayload>();
  runtime::spawn(
      [rx = std::move(terminated), tx = std::move(end_tx)]() mutable -> runtime::Task<void> {
        auto receiving = rx.recv();
        auto got = co_await std::move(receiving);
        if (got) tx.set(*got);  // a receiver closed without a value drops the promise
      },
      "sidecar termination watch");
  return end;
}

runtime::Task<support::Status> announced_port_owned(std::optional<std::uint32_t> group, std::uint16_t port,
                                                    Termination end, std::shared_ptr<support::Clock> clock,
                                                    support::Clock::Monotonic deadline) {
  if (!group) co_return support::fail(std::string(kOwnershipUnavailable));
  const auto left = std::max(deadline - clock->now(), support::Clock::Monotonic::duration::zero());
  auto owning = runtime::with_timeout(clock, left, until_group_listens(*group, port, std::move(end), clock));
  auto listening = co_await std::move(owning);
  if (!listening) co_return support::fail(std::string(server_ready::kDeadline));
  co_return std::move(*listening);
}

std::chrono::seconds start_timeout(bool migration_pending, bool migration_expected) {
  if (migration_pending) return 7200s;
  if (migration_expected) return 180s;
  return 30s;
}

runtime::Task<support::Status> probe_health(std::shared_ptr<support::http::Client> client, std::string url,
                                            std::optional<support::Secret> password) {
  const auto base = boost::urls::parse_absolute_uri(url);
  if (!base) co_return support::fail("invalid url");
  boost::urls::url target;
  if (const auto resolved =
          boost::urls::resolve(*base, boost::urls::parse_relative_ref("/global/health").value(), target);
      resolved.has_error())
    co_return support::fail("invalid url");
  if (!client) co_return support::fail("client: the HTTP client could not be made");
  support::http::Request request;
  request.method = "GET";
  request.url = std::string(target.buffer());
  request.allow_plain_http = true;
  request.no_proxy = url_is_localhost(boost::urls::url_view(*base));
  request.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit);
  request.max_body = 64 * 1024;
  if (password) {
    const std::string pair = std::string(cli::kServerUsername) + ":" + std::string(password->expose());
    request.headers.emplace_back("Authorization", "Basic " + support::crypto::base64_encode(pair), true);
  }
  auto fetching = client->fetch(std::move(request));
  auto answer = co_await std::move(fetching);
  if (!answer) {
    switch (answer.error().kind) {
      case support::http::ErrorKind::timed_out:
        co_return support::fail("timeout after 7s");
      case support::http::ErrorKind::connect_failed:
        co_return support::fail("connect: " + answer.error().message);
      default:
        co_return support::fail(answer.error().message);
    }
  }
  if (answer->head.status < 200 || answer->head.status > 299)
    co_return support::fail("status " + std::to_string(answer->head.status));
  co_return support::ok();
}

runtime::Task<bool> check_health(std::shared_ptr<support::http::Client> client, std::string url,
                                 std::optional<support::Secret> password) {
  auto probe = probe_health(std::move(client), std::move(url), std::move(password));
  const auto probed = co_await std::move(probe);
  co_return probed.has_value();
}

runtime::Task<support::Status> health_wait(std::shared_ptr<support::http::Client> client, std::string host,
                                           std::uint16_t port, support::Secret password, Termination terminated,
                                           std::shared_ptr<support::Clock> clock,
                                           std::optional<std::uint32_t> port_group) {
  const auto url = "http://" + host + ":" + std::to_string(port);
  const auto started = clock->now();
  for (;;) {
    auto pause = ended_during_pause(terminated, clock, "Sidecar terminated before becoming healthy");
    if (auto ended = co_await std::move(pause)) co_return support::fail(std::move(*ended));
    if (port_group) {
      auto check = runtime::blocking([&] { return group_listens_on(*port_group, port); });
      if (!co_await std::move(check)) continue;
    }
    auto probe = probe_health(client, url, password);
    if (const auto probed = co_await std::move(probe); probed) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started);
      log::info(kTarget, "Server ready", {{"elapsed", std::to_string(elapsed.count()) + "ms"}});
      co_return support::ok();
    }
  }
}

support::Result<std::optional<cli::CommandChild>> owned_child(host::App& app) {
  auto state = app.try_state<ServerState>();
  if (!state) return std::optional<cli::CommandChild>();
  try {
    return state->owned_child();
  } catch (const std::system_error& e) {
    return support::fail(std::string("the owned child cannot be read: ") + e.what());
  }
}

PortListeners port_listeners(std::uint32_t group, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return PortListeners::none;
  const auto held = group_sockets(group);
  const bool all_held =
      std::all_of(inodes.begin(), inodes.end(), [&](const std::string& inode) { return held.contains(inode); });
  return all_held ? PortListeners::group_only : PortListeners::other;
}

std::uint16_t parse_sidecar_port(std::optional<std::string_view> value) {
  if (!value) return 0;
  auto digits = value->starts_with('+') ? value->substr(1) : *value;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  unsigned long n = 0;
  for (const char c : digits) {
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) return 0;
  }
  return static_cast<std::uint16_t>(n);
}

std::uint16_t get_sidecar_port() {
  const char* value = std::getenv("RIDAVAVOVIZ_PORT");
  if (!value || !support::utf8::valid(value)) return 0;
  return parse_sidecar_port(std::string_view(value));
}

bool sqlite_file_exists(const std::optional<std::filesystem::path>& student_home) {
  fs::path file;
  if (student_home) {
    file = *student_home / "ovedu" / "ridavavoviz.db";
  } else if (private_storage::PROFILE.is_set()) {
    const auto top = private_storage::root();
    if (!top) return true;
    file = *top / "data/ovedu/ridavavoviz.db";
  } else {
    fs::path data_home;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
      data_home = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      data_home = fs::path(home) / ".local" / "share";
    } else {
      return true;
    }
    file = data_home / "ovedu" / "ridavavoviz.db";
  }
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

namespace command {

support::Result<WslConfig> get_wsl_config(host::App&) { return WslConfig{.enabled = false}; }

}  // namespace command

}  // namespace server
