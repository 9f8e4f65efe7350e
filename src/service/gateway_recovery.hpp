// Recovery of the local service's model connection: the binding of the
// verified account to the owned local service, the synchroniser task started
// for every new binding, the guard of every synchronisation step, and the
// delivery of the gateway token to the service at "/global/gateway-auth" with
// the per-process secret header.
//
// Its lifecycle lock is a leaf: nothing else is locked while it is held, and
// it is never taken while the account-write lock or the quit coordinator's
// lock is held. The guard therefore reads the lifecycle before it enters the
// quit and revision guards, and checks inside them only the generation, which
// is kept in an atomic beside the lifecycle (raised under the lifecycle lock).
// The `sync` lock, held by one synchronisation at a time, comes before all
// other locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/account_store/license_gateway.hpp"
#include "src/commands/kinds.hpp"
#include "src/service/cli_process.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}

namespace gateway_recovery {

// The reply of a synchronisation: "updated" or "unchanged".
struct ConnectionRecovery {
  std::string phase;
  bool operator==(const ConnectionRecovery&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConnectionRecovery, (), (phase))

inline constexpr std::string_view kUnavailable = "MODEL_CONNECTION_UNAVAILABLE";
inline constexpr std::string_view kAccountChanged = "MODEL_CONNECTION_ACCOUNT_CHANGED";
inline constexpr std::string_view kServiceChanged = "MODEL_CONNECTION_SERVICE_CHANGED";
inline constexpr std::string_view kTimedOut = "MODEL_CONNECTION_TIMED_OUT";
inline constexpr std::string_view kPaused = "MODEL_CONNECTION_PAUSED";
inline constexpr std::string_view kBusy = "MODEL_CONNECTION_BUSY";
inline constexpr std::string_view kRestartRequired = "MODEL_CONNECTION_RESTART_REQUIRED";
inline constexpr std::string_view kRefreshFailed = "MODEL_CONNECTION_REFRESH_FAILED";

// One registered local service.
struct Service {
  std::string url;
  support::Secret password;
  cli::CommandChild child;
  std::optional<std::filesystem::path> root;
  bool native_gateway = false;
};
bool same_service(const Service& a, const Service& b);

namespace lifecycle {

struct Binding {
  std::string revision;
  std::string account;
  Service service;
  std::uint64_t generation = 0;
};

struct Lifecycle {
  std::optional<std::pair<std::string, std::string>> ready;  // (revision, account)
  std::optional<std::string> bound_account;
  std::optional<Service> service;
  std::optional<std::string> service_revision;
  std::uint64_t generation = 0;

  std::optional<Binding> binding();
  std::optional<Binding> register_service(Service service, std::string spawn_revision);
};

}  // namespace lifecycle

// Where the account session and the synchroniser obtain gateway tokens.
struct TokenSource {
  std::function<std::optional<support::Secret>(host::App&)> stored;
  std::function<std::optional<support::Secret>(host::App&, std::optional<std::string> stale,
                                               std::optional<std::string> revision)>
      refresh;
  // The account session's store and service.
  static TokenSource account_session();
};

// Managed state of the model-connection recovery, registered at rest.
class Recovery {
 public:
  explicit Recovery(std::shared_ptr<support::Clock> clock = support::Clock::system(),
                    TokenSource tokens = TokenSource::account_session());

  // Moves the generation on and forgets a remembered recovery, so that
  // recovery work begun for earlier credentials cannot complete. A leaf lock.
  void forget_pending();
  std::uint64_t generation() const;

  // Runs `f` on the lifecycle with its lock held (a leaf: `f` takes no other
  // lock); nothing when an earlier holder failed while holding it.
  template <class F>
  auto with_lifecycle(F&& f) const -> std::optional<std::invoke_result_t<F&, lifecycle::Lifecycle&>> {
    std::lock_guard lock(state_->mutex);
    if (state_->poisoned) return std::nullopt;
    const int exceptions = std::uncaught_exceptions();
    struct Poison {
      Shared* state;
      int exceptions;
      ~Poison() {
        if (std::uncaught_exceptions() > exceptions) state->poisoned = true;
      }
    } poison{state_.get(), exceptions};
    auto out = f(state_->lifecycle);
    state_->generation.store(state_->lifecycle.generation);
    return out;
  }

  // The synchronisation lock, without waiting; nothing when held elsewhere.
  std::optional<std::unique_lock<std::mutex>> try_sync() const;
  const std::shared_ptr<support::Clock>& clock() const { return clock_; }
  const TokenSource& tokens() const { return tokens_; }

 private:
  struct Shared {
    std::mutex mutex;
    bool poisoned = false;
    lifecycle::Lifecycle lifecycle;
    std::atomic<std::uint64_t> generation{0};  // the lifecycle's, readable without the lock
    std::optional<std::string> pending;        // the fingerprint of a rejected gateway token
    std::mutex sync;
  };
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  std::shared_ptr<support::Clock> clock_;
  TokenSource tokens_;
};

// The form in which the local service reports gateway tokens.
using license::gateway::fingerprint;

// The native gateway secret: two random UUIDs joined, made on first use and
// kept for the life of the process. The local service receives it at every
// start; it is sent only in the header "x-orvella-native-gateway" and never logged.
const support::Secret& secret();

// The account side: the verified account handed over under `revision`.
// Called after the account-write lock is released.
support::Status account_ready(host::App& app, std::string revision, std::string account);
// The service side: the owned service spawned under `revision`.
void start(host::App& app, std::string url, support::Secret password, std::string revision, bool native_gateway);
// Starts the synchroniser task of a binding.
void spawn(host::App& app, lifecycle::Binding binding);

// Runs `step` while the binding is current, no quit runs, the account
// revision is the binding's, the private storage root is the service's and the
// owned child is the binding's live process. Blocking.
support::Result<support::json::Json> guarded(host::App& app, const lifecycle::Binding& binding,
                                             support::Clock::Monotonic deadline,
                                             const std::function<support::Result<support::json::Json>()>& step);

// The account revision the running service at `url` is bound to.
support::Result<std::string> revision(host::App& app, std::string_view url, const support::Secret& password,
                                      const std::optional<std::filesystem::path>& root);
// Whether the binding for `revision` holds `child` with `root`.
support::Status verified_service(host::App& app, std::string_view revision, const cli::CommandChild& child,
                                 const std::optional<std::filesystem::path>& root);

// One synchronisation; blocking (run on the blocking pool).
support::Result<ConnectionRecovery> synchronize(host::App& app, const lifecycle::Binding& binding, bool force,
                                                support::Clock::Monotonic deadline);

// The command.
runtime::Task<support::Result<ConnectionRecovery>> recover_model_connection(host::App& app,
                                                                            commands::CallingWebview webview,
                                                                            std::string expected_url);

}  // namespace gateway_recovery
