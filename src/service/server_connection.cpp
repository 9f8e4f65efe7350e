#include "src/service/server_connection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/app.hpp"
#include "platform/http/http.hpp"
#include "src/account_store/license.hpp"
#include "src/guards/quit_phase.hpp"
#include "src/log/logging.hpp"
#include "src/service/cli.hpp"
#include "src/service/server_ready.hpp"
#include "src/service/service_recovery.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace server {

namespace {

namespace log = support::log;

// The connection task logs under the server's target.
constexpr std::string_view kConnectionTarget = "ridavavoviz_lib::server";
constexpr std::string_view kLocalHost = "127.0.0.1";

std::string service_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The wrapping of a failed start, with the end of the desktop log.
runtime::Task<std::string> did_not_start(std::string text) {
  auto read = runtime::blocking([] { return logging::get_logs(); });
  std::string logs;
  try {
    logs = co_await std::move(read);
  } catch (const std::exception&) {
    logs.clear();
  }
  // Only the last lines: the page shows this text.
  std::size_t cut = logs.size();
  for (std::size_t n = 0; n < kFailureLogLines && cut != std::string::npos && cut > 0; ++n) {
    cut = logs.rfind('\n', cut - 1);
  }
  if (cut != std::string::npos && cut > 0) logs = logs.substr(cut + 1);
  co_return "The Orvella service did not start (" + text + "). Logs:\n" + logs;
}

// A fixed port must be free before the service is started on it.
support::Status port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::fail("cannot check port " + std::to_string(port) + ": " + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err == EADDRINUSE)
    return support::fail("port " + std::to_string(port) + " on 127.0.0.1 is already in use by another program");
  if (rc != 0) return support::fail("cannot check port " + std::to_string(port) + ": " + std::strerror(err));
  return support::ok();
}

struct StartedService {
  cli::CommandChild child;
  std::string url;
  support::Secret password;
  std::string revision;
  runtime::Task<support::Status> health;  // runs once awaited
  support::Clock::Monotonic deadline;
};

runtime::Task<support::Result<StartedService>> spawn_local_server(std::shared_ptr<host::App> app, std::uint16_t port,
                                                                  support::Secret password,
                                                                  std::chrono::seconds timeout,
                                                                  std::shared_ptr<support::Clock> clock) {
  if (port != 0) {
    if (auto free = port_is_free(port); !free) co_return std::unexpected(std::move(free).error());
  }
  std::optional<support::Result<cli::Served>> served;
  std::string failure;
  try {
    auto job = runtime::blocking([&] { return cli::try_serve(*app, kLocalHost, port, password); });
    served.emplace(co_await std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!served) co_return support::fail("Local server spawn task failed: " + failure);
  if (!*served) co_return std::unexpected(std::move(*served).error());
  auto start = std::move(**served);
  const auto deadline = clock->now() + timeout;
  std::uint16_t bound = port;
  if (port == 0) {
    auto waiting = server_ready::wait(std::move(start.start.port), clock, deadline);
    auto announced = co_await std::move(waiting);
    if (!announced) {
      (void)start.start.child.kill();
      co_return std::unexpected(std::move(announced).error());
    }
    bound = *announced;
  } else {
    { auto unread = std::move(start.start.port); }
  }
  // The service leads its own process group: the group's id is its process id.
  const auto group = start.start.child.pid();
  auto end = watch_termination(std::move(start.start.terminated));
  if (port == 0) {
    auto owning = announced_port_owned(group, bound, end, clock, deadline);
    if (auto owned = co_await std::move(owning); !owned) {
      (void)start.start.child.kill();
      co_return std::unexpected(std::move(owned).error());
    }
  }
  auto health =
      health_wait(platform::http::client(*app), std::string(kLocalHost), bound, password, std::move(end), clock, group);
  co_return StartedService{std::move(start.start.child), service_url(bound), std::move(password),
                           std::move(start.revision),    std::move(health),  deadline};
}

// Under the guards: the slot still holds this start and it is the account's own.
support::Status confirm_owned(ServerState& state, const cli::CommandChild& child, std::string_view revision,
                              std::string_view changed) {
  std::lock_guard lock(state.slot->mutex);
  if (!state.slot->child || !state.slot->child->same_process(child)) return support::fail(std::string(changed));
  return child.authorize(revision);
}

runtime::Task<support::Result<StartedService>> setup_step(std::shared_ptr<host::App> app,
                                                          runtime::WatchSender<InitStep> progress,
                                                          std::chrono::seconds timeout,
                                                          std::shared_ptr<support::Clock> clock) {
  log::info(kConnectionTarget, "Attempting server connection");
  const auto port = get_sidecar_port();
  log::debug(kConnectionTarget, "Checking health of local server", {{"url", service_url(port)}});
  support::Secret password(support::crypto::uuid_v4());
  log::info(kConnectionTarget, "Spawning new local server");
  auto spawning = spawn_local_server(app, port, password, timeout, clock);
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    log::error(kConnectionTarget, "The local service did not start", {{"error", spawned.error()}});
    auto wrap = did_not_start(spawned.error());
    co_return support::fail(co_await std::move(wrap));
  }
  auto& service = *spawned;
  auto state = app->state<ServerState>();
  if (!state) {
    (void)service.child.kill();
    co_return std::unexpected(std::move(state).error());
  }
  auto published = task_shutdown::while_running(*app, service.revision, [&]() -> support::Status {
    TRY_STATUS(confirm_owned(**state, service.child, service.revision, kChangedBeforePublishing));
    std::lock_guard lock((*state)->slot->mutex);  // held while the record goes out
    progress.send(InitStep{InitStep::ServerConnecting{
        ServerReadyData{service.url, std::string(cli::kServerUsername), service.password, true}}});
    return support::ok();
  });
  std::optional<std::string> refused;
  if (!published)
    refused = std::string(kSigningOut);
  else if (!*published)
    refused = published->error();
  if (refused) {
    // The health wait has not begun; it goes with the service record.
    (void)service.child.kill();
    co_return support::fail(std::move(*refused));
  }
  co_return std::move(service);
}

// Waits for health until the deadline, checks ownership and delivers the outcome.
runtime::Task<void> complete(std::shared_ptr<host::App> app, StartedService service,
                             runtime::Promise<ServerReady> ready, std::shared_ptr<support::Clock> clock) {
  const auto left = std::max(service.deadline - clock->now(), support::Clock::Monotonic::duration::zero());
  std::optional<std::string> failure;
  try {
    auto raced = runtime::with_timeout(clock, left, std::move(service.health));
    auto healthy = co_await std::move(raced);
    if (!healthy)
      failure = "Health check timed out";
    else if (!*healthy)
      failure = healthy->error();
  } catch (const std::exception& e) {
    failure = std::string("Health check task failed: ") + e.what();
  }
  if (failure) {
    log::error(kConnectionTarget, "The local service did not become healthy", {{"error", *failure}});
    (void)service.child.kill();
    auto wrap = did_not_start(*failure);
    ready.set(support::fail(co_await std::move(wrap)));
    co_return;
  }
  log::info(kConnectionTarget, "CLI health check OK");
  auto state = app->state<ServerState>();
  support::Status owned = state ? support::ok() : support::Status(std::unexpected(state.error()));
  if (owned) {
    auto guarded = license::with_current_revision(
        service.revision, [&] { return confirm_owned(**state, service.child, service.revision, kChangedBeforeReady); });
    owned = guarded.ran() ? *guarded.result : support::Status(support::fail(guarded.refusal));
  }
  if (!owned) {
    (void)service.child.kill();
    ready.set(support::fail(owned.error()));
    co_return;
  }
  service_recovery::start(*app, service.url, service.password, service.revision, false);
  ready.set(ServerReadyData{service.url, std::string(cli::kServerUsername), service.password, true});
}

}  // namespace

runtime::Task<support::Status> setup_server_connection(Connection c) {
  log::info(kConnectionTarget, "Setting up server connection");
  const auto timeout = start_timeout(c.migration_pending, c.migration_expected);
  auto setting_up = setup_step(c.app, c.progress, timeout, c.clock);
  auto setup = co_await std::move(setting_up);
  log::info(kConnectionTarget, "Server connection setup");
  if (!setup) c.server_ready.set(support::fail(setup.error()));
  log::info(kConnectionTarget, "server connection started");
  if (setup) runtime::spawn(complete(c.app, std::move(*setup), std::move(c.server_ready), c.clock), "server ready");
  auto waiting = c.server_ready_copy.get();
  auto outcome = co_await std::move(waiting);
  if (c.migration_listener) c.app->unlisten(*c.migration_listener);
  if (outcome && *outcome) {
    log::info(kConnectionTarget, "Loading task finished");
    co_return support::ok();
  }
  if (outcome) co_return support::fail(std::string(kCouldNotStart));
  co_return support::fail(std::string(kStoppedDuringStartup));
}

}  // namespace server
