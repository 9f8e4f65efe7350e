#include "src/service/gateway_recovery.hpp"

#include <openssl/crypto.h>

#include <boost/url.hpp>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/http/http.hpp"
#include "src/account_store/license.hpp"
#include "src/account_store/license_gateway.hpp"
#include "src/guards/quit_phase.hpp"
#include "src/service/server.hpp"
#include "src/service/storage_root.hpp"
#include "src/guards/profile.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/net/http_client.hpp"

namespace gateway_recovery {

namespace {

namespace log = support::log;
using Json = support::json::Json;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "ridavavoviz_lib::gateway_recovery";
constexpr std::string_view kPath = "/global/gateway-auth";
constexpr std::string_view kHeader = "x-orvella-native-gateway";
constexpr auto kRequestLimit = 2s;
constexpr std::size_t kMaxStatus = 4096;
constexpr std::size_t kMaxDelivery = 1024;
constexpr auto kBackgroundDeadline = 18s;
constexpr auto kManualDeadline = 20s;
constexpr auto kCheckDeadline = 1s;
constexpr auto kCyclePause = 2s;

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

support::Result<std::optional<std::filesystem::path>> current_root() {
  if (!private_storage::PROFILE.is_set()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(TRY(private_storage::root()));
}

support::Result<lifecycle::Binding> current_binding(host::App& app) {
  auto recovery = app.try_state<Recovery>();
  if (!recovery) return support::fail(std::string(kUnavailable));
  auto binding = recovery->with_lifecycle([](lifecycle::Lifecycle& l) { return l.binding(); });
  if (!binding) return support::fail(std::string(kUnavailable));
  if (!*binding) return support::fail(std::string(kAccountChanged));
  return std::move(**binding);
}

// The parsed answer to GET "/global/gateway-auth".
struct Pending {
  std::string id;
  std::string fingerprint;
};
struct Status {
  std::string fingerprint;
  std::optional<Pending> pending;
};

std::optional<Status> parse_status(std::string_view body) {
  auto parsed = support::json::parse_strict(body, {.max_bytes = kMaxStatus + 1, .max_depth = 8});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto text = [](const Json& object, const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Status out;
  auto fingerprint = text(*parsed, "fingerprint");
  if (!fingerprint) return std::nullopt;
  out.fingerprint = std::move(*fingerprint);
  if (const auto it = parsed->find("pending"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto id = text(*it, "id");
    auto pending_fingerprint = text(*it, "fingerprint");
    if (!id || !pending_fingerprint) return std::nullopt;
    out.pending = Pending{std::move(*id), std::move(*pending_fingerprint)};
  }
  return out;
}

support::http::Request gateway_request(const lifecycle::Binding& binding, std::string method,
                                       std::chrono::milliseconds limit, std::size_t max_body) {
  support::http::Request request;
  request.method = std::move(method);
  request.url = std::string(without_trailing_slashes(binding.service.url)) + std::string(kPath);
  request.allow_plain_http = true;
  request.no_proxy = true;
  request.total_limit = limit;
  request.max_body = max_body;
  const std::string pair = std::string(cli::kServerUsername) + ":" + std::string(binding.service.password.expose());
  request.headers.emplace_back("Authorization", "Basic " + support::crypto::base64_encode(pair), true);
  request.headers.emplace_back(std::string(kHeader), secret().expose(), true);
  return request;
}

// Blocking: the calling thread is one of the blocking pool's.
support::http::Outcome<support::http::Response> exchange(support::http::Client& client,
                                                         support::http::Request request) {
  try {
    return runtime::block_on(client.fetch(std::move(request)));
  } catch (const std::exception& e) {
    return std::unexpected(support::http::Error{support::http::ErrorKind::failed, e.what()});
  }
}

// The body of a delivery, compact, keys in order; wiped when released.
struct DeliveryBody {
  std::string text;
  ~DeliveryBody() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

support::Status empty_step_result(const support::Result<Json>& result) {
  if (!result) return std::unexpected(result.error());
  return support::ok();
}

support::Status empty_guard(host::App& app, const lifecycle::Binding& binding, support::Clock::Monotonic deadline) {
  return empty_step_result(guarded(app, binding, deadline, [] { return support::Result<Json>(Json()); }));
}

}  // namespace

// ---- services and the lifecycle ----

bool same_service(const Service& a, const Service& b) {
  return a.child.same_process(b.child) && a.url == b.url && a.password == b.password &&
         storage_root::same_root(a.root, b.root) && a.native_gateway == b.native_gateway;
}

std::optional<lifecycle::Binding> lifecycle::Lifecycle::binding() {
  if (!ready || !service) return std::nullopt;
  if (!bound_account) {
    if (!service_revision || *service_revision != ready->first) return std::nullopt;
    bound_account = ready->second;
  }
  return Binding{ready->first, ready->second, *service, generation};
}

std::optional<lifecycle::Binding> lifecycle::Lifecycle::register_service(Service next, std::string spawn_revision) {
  if (service && same_service(*service, next)) return std::nullopt;
  ++generation;
  service = std::move(next);
  service_revision = std::move(spawn_revision);
  return binding();
}

TokenSource TokenSource::account_session() {
  return TokenSource{
      [](host::App&) { return license::get_gateway_token(); },
      [](host::App& app, std::optional<std::string> stale, std::optional<std::string> revision) {
        return license::refresh_gateway_token(app, std::move(stale), std::move(revision));
      }};
}

Recovery::Recovery(std::shared_ptr<support::Clock> clock, TokenSource tokens)
    : clock_(std::move(clock)), tokens_(std::move(tokens)) {}

void Recovery::forget_pending() {
  (void)with_lifecycle([&](lifecycle::Lifecycle& l) {
    ++l.generation;
    state_->pending.reset();
    return true;
  });
}

std::uint64_t Recovery::generation() const { return state_->generation.load(); }

std::optional<std::unique_lock<std::mutex>> Recovery::try_sync() const {
  std::unique_lock lock(state_->sync, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return lock;
}

const support::Secret& secret() {
  static const support::Secret value(support::crypto::uuid_v4() + support::crypto::uuid_v4());
  return value;
}

// ---- registrations ----

support::Status account_ready(host::App& app, std::string revision, std::string account) {
  auto recovery = app.try_state<Recovery>();
  if (!recovery) return support::fail(std::string(kUnavailable));
  auto outcome = recovery->with_lifecycle([&](lifecycle::Lifecycle& l) -> support::Result<std::optional<lifecycle::Binding>> {
    if (l.bound_account ? *l.bound_account != account
                        : (l.service && (!l.service_revision || *l.service_revision != revision)))
      return support::fail(std::string(kAccountChanged));
    if (l.ready && l.ready->first == revision && l.ready->second == account) return std::nullopt;
    ++l.generation;
    l.ready = std::pair{revision, account};
    return l.binding();
  });
  if (!outcome) return support::fail(std::string(kUnavailable));
  if (!*outcome) return std::unexpected(std::move(*outcome).error());
  if (**outcome) spawn(app, std::move(***outcome));
  return support::ok();
}

void start(host::App& app, std::string url, support::Secret password, std::string revision, bool native_gateway) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "http" || parsed->host() != "127.0.0.1" || !parsed->has_port() ||
      parsed->port().empty() || parsed->port_number() == 80)
    return;
  auto read = server::owned_child(app);
  if (!read || !*read) return;
  auto& child = *read;
  const auto spawn_revision = child->revision();
  if (!spawn_revision || *spawn_revision != revision) return;
  auto root = current_root();
  if (!root) return;
  auto recovery = app.try_state<Recovery>();
  if (!recovery) return;
  Service service{std::move(url), std::move(password), std::move(*child), std::move(*root), native_gateway};
  auto binding = recovery->with_lifecycle(
      [&](lifecycle::Lifecycle& l) { return l.register_service(std::move(service), std::move(revision)); });
  if (binding && *binding) spawn(app, std::move(**binding));
}

void spawn(host::App& app, lifecycle::Binding binding) {
  log::info(kTarget, "Native gateway synchronization bound to verified account and owned service",
            {{"generation", std::to_string(binding.generation)}});
  runtime::spawn(
      [app = app.shared_from_this(), binding = std::move(binding)]() -> runtime::Task<void> {
        auto recovery = app->try_state<Recovery>();
        if (!recovery) co_return;
        const auto clock = recovery->clock();
        const auto shutdown = task_shutdown::gate(*app);
        for (;;) {
          auto current = recovery->with_lifecycle([&](lifecycle::Lifecycle& l) {
            return l.generation == binding.generation && l.ready && l.ready->first == binding.revision;
          });
          support::Status outcome = support::ok();
          if (!current)
            outcome = support::fail(std::string(kUnavailable));
          else if (!*current)
            outcome = support::fail(std::string(kAccountChanged));
          else {
            auto check = runtime::blocking(
                [&] { return empty_guard(*app, binding, clock->now() + kCheckDeadline); });
            outcome = co_await std::move(check);
          }
          if (shutdown && shutdown->service_stopped.load()) co_return;
          if (outcome) {
            try {
              auto sync = runtime::blocking(
                  [&] { return synchronize(*app, binding, false, clock->now() + kBackgroundDeadline); });
              (void)co_await std::move(sync);
            } catch (const std::exception&) {
            }
          } else if (outcome.error() == kAccountChanged || outcome.error() == kServiceChanged) {
            co_return;
          }
          co_await runtime::sleep_for(clock, kCyclePause);
        }
      },
      "model connection synchroniser");
}

// ---- the guard and the queries ----

support::Result<Json> guarded(host::App& app, const lifecycle::Binding& binding, support::Clock::Monotonic deadline,
                              const std::function<support::Result<Json>()>& step) {
  auto recovery = app.try_state<Recovery>();
  if (!recovery) return support::fail(std::string(kUnavailable));
  // The lifecycle first: a leaf lock, never taken inside the guards below.
  auto current = recovery->with_lifecycle([&](lifecycle::Lifecycle& l) {
    return l.generation == binding.generation && l.ready && l.ready->first == binding.revision;
  });
  if (!current) return support::fail(std::string(kUnavailable));
  if (!*current) return support::fail(std::string(kAccountChanged));
  auto ran = task_shutdown::while_running(app, binding.revision, [&]() -> support::Result<Json> {
    if (recovery->clock()->now() >= deadline) return support::fail(std::string(kTimedOut));
    // The account revision is held still by the guard; a newer registration shows in the generation.
    if (recovery->generation() != binding.generation) return support::fail(std::string(kAccountChanged));
    const auto root = TRY(current_root());
    if (!storage_root::same_root(root, binding.service.root)) return support::fail(std::string(kAccountChanged));
    auto state = app.try_state<server::ServerState>();
    if (!state) return support::fail(std::string(kServiceChanged));
    std::lock_guard slot(state->slot->mutex);
    const auto& held = state->slot->child;
    if (!held || !held->same_process(binding.service.child) || held->has_exited())
      return support::fail(std::string(kServiceChanged));
    const auto spawn_revision = TRY(binding.service.child.revision());
    TRY_STATUS(held->authorize(spawn_revision));
    return step();
  });
  if (!ran) return support::fail(std::string(kPaused));
  return std::move(*ran);
}

support::Result<std::string> revision(host::App& app, std::string_view url, const support::Secret& password,
                                      const std::optional<std::filesystem::path>& root) {
  const auto current = TRY(license::current_revision());
  if (!current) return support::fail(std::string(kAccountChanged));
  const auto binding = TRY(current_binding(app));
  if (binding.revision != *current || binding.service.url != url || !(binding.service.password == password) ||
      !storage_root::same_root(binding.service.root, root))
    return support::fail(std::string(kAccountChanged));
  auto checked = license::with_current_revision(*current, [&]() -> support::Result<std::string> {
    const auto child = server::owned_child(app);
    if (!child || !*child || !(*child)->same_process(binding.service.child))
      return support::fail(std::string(kUnavailable));
    return *current;
  });
  if (!checked.ran()) return support::fail(std::move(checked.refusal));
  return std::move(*checked.result);
}

support::Status verified_service(host::App& app, std::string_view revision, const cli::CommandChild& child,
                                 const std::optional<std::filesystem::path>& root) {
  const auto binding = TRY(current_binding(app));
  if (binding.revision != revision || !binding.service.child.same_process(child) ||
      !storage_root::same_root(binding.service.root, root))
    return support::fail(std::string(kAccountChanged));
  const auto held = server::owned_child(app);
  if (!held) return support::fail(std::string(kUnavailable));
  if (!*held || !(*held)->same_process(binding.service.child)) return support::fail(std::string(kServiceChanged));
  return support::ok();
}

// ---- synchronisation ----

support::Result<ConnectionRecovery> synchronize(host::App& app, const lifecycle::Binding& binding, bool force,
                                                support::Clock::Monotonic deadline) {
  if (!binding.service.native_gateway) return support::fail(std::string(kRestartRequired));
  auto recovery = app.try_state<Recovery>();
  if (!recovery) return support::fail(std::string(kUnavailable));
  const auto sync = recovery->try_sync();
  if (!sync) return support::fail(std::string(kBusy));
  TRY_STATUS(empty_guard(app, binding, deadline));

  auto client = platform::http::client(app);
  if (!client) return support::fail("Gateway recovery client unavailable");
  auto answer = exchange(*client, gateway_request(binding, "GET", kRequestLimit, kMaxStatus));
  if (!answer) {
    if (answer.error().kind == support::http::ErrorKind::too_large)
      return support::fail("Oversized local gateway status");
    return support::fail("Local gateway status unavailable");
  }
  if (answer->head.status < 200 || answer->head.status > 299) return support::fail(std::string(kUnavailable));
  const auto status = parse_status(answer->body);
  if (!status) return support::fail("Invalid local gateway status");
  TRY_STATUS(empty_guard(app, binding, deadline));

  std::optional<support::Secret> token;
  const auto& tokens = recovery->tokens();
  if (status->pending) {
    if (status->pending->fingerprint != status->fingerprint) return support::fail("Stale gateway recovery request");
    token = tokens.refresh(app, status->fingerprint, binding.revision);
  } else if (force) {
    token = tokens.refresh(app, status->fingerprint, binding.revision);
  } else {
    token = tokens.stored(app);
  }
  TRY_STATUS(empty_guard(app, binding, deadline));

  if (!token && force) return support::fail(std::string(kRefreshFailed));
  if (token && fingerprint(token->expose()) == status->fingerprint) return ConnectionRecovery{"unchanged"};
  if (!token && !status->pending) return ConnectionRecovery{"unchanged"};

  auto delivered = guarded(app, binding, deadline, [&]() -> support::Result<Json> {
    DeliveryBody body;
    try {
      body.text = "{\"fingerprint\":" + Json(status->fingerprint).dump();
      if (status->pending) body.text += ",\"id\":" + Json(status->pending->id).dump();
      if (token) body.text += ",\"token\":" + Json(std::string(token->expose())).dump();
      body.text += "}";
    } catch (const std::exception&) {
      return support::fail("Cannot serialize gateway delivery");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - recovery->clock()->now());
    auto request = gateway_request(binding, "POST", std::clamp(left, 1ms, std::chrono::milliseconds(kRequestLimit)),
                                   kMaxDelivery);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.text;
    auto reply = exchange(*client, std::move(request));
    if (!reply) {
      if (reply.error().kind == support::http::ErrorKind::too_large) return support::fail(std::string(kUnavailable));
      return support::fail("Local gateway delivery unavailable");
    }
    if (reply->head.status < 200 || reply->head.status > 299) return support::fail(std::string(kUnavailable));
    auto parsed = support::json::parse_strict(reply->body, {.max_bytes = kMaxDelivery, .max_depth = 16});
    if (!parsed || !parsed->is_object() || !parsed->contains("updated") || (*parsed)["updated"] != Json(true))
      return support::fail(std::string(kUnavailable));
    log::info(kTarget, "Native gateway authorization delivery completed",
              {{"generation", std::to_string(binding.generation)},
               {"requested", status->pending ? "true" : "false"},
               {"refreshed", token ? "true" : "false"}});
    return Json(token ? "updated" : "unchanged");
  });
  if (!delivered) return std::unexpected(std::move(delivered).error());
  return ConnectionRecovery{delivered->get<std::string>()};
}

runtime::Task<support::Result<ConnectionRecovery>> recover_model_connection(host::App& app, commands::CallingWebview,
                                                                            std::string expected_url) {
  auto found = current_binding(app);
  if (!found) co_return support::fail(std::string(kUnavailable));
  auto binding = std::move(*found);
  if (without_trailing_slashes(binding.service.url) != without_trailing_slashes(expected_url))
    co_return support::fail(std::string(kUnavailable));
  auto recovery = app.try_state<Recovery>();
  const auto clock = recovery->clock();
  const auto deadline = clock->now() + kManualDeadline;
  log::info(kTarget, "Manual model connection recovery",
            {{"generation", std::to_string(binding.generation)}, {"phase", "started"}});

  // The synchronisation runs to its own end even when the wait gives up, so
  // it owns everything it uses.
  auto [promise, outcome] = runtime::shared_future<support::Result<ConnectionRecovery>>();
  runtime::spawn(
      [app = app.shared_from_this(), binding, deadline, promise = std::move(promise)]() mutable -> runtime::Task<void> {
        std::optional<support::Result<ConnectionRecovery>> result;
        try {
          auto work = runtime::blocking([&] { return synchronize(*app, binding, true, deadline); });
          result.emplace(co_await std::move(work));
        } catch (const std::exception&) {
          result.emplace(support::fail(std::string(kUnavailable)));
        }
        promise.set(std::move(*result));
      },
      "manual model connection recovery");
  auto waiting = runtime::with_timeout(clock, deadline - clock->now(), outcome.get());
  auto waited = co_await std::move(waiting);
  support::Result<ConnectionRecovery> reply = support::fail(std::string(kTimedOut));
  if (waited) {
    if (!*waited)
      reply = support::fail(std::string(kUnavailable));
    else if (!**waited && !(**waited).error().starts_with("MODEL_CONNECTION_"))
      reply = support::fail(std::string(kUnavailable));
    else
      reply = std::move(**waited);
  }
  log::info(kTarget, "Manual model connection recovery completed",
            {{"phase", reply ? reply->phase : std::string("failed")}});
  co_return reply;
}

}  // namespace gateway_recovery
