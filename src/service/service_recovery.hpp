// The local-service recovery monitor: its state, the notice the page sees
// ("orvella:service-recovery"), the bindings that let it act (the owned
// service's spawn revision and the verified account), the three commands, and
// the monitor task that probes the owned service and restarts it with back-off.
//
// Locks, outermost first: the quit coordinator's state lock, the monitor lock
// (`Recovery::lock`), the account-write lock, the account store, the server
// state's child lock. The model-connection recovery state, a leaf lock, is
// asked only with the account-write lock released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/commands/kinds.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

#include "src/account_store/license.hpp"

namespace host {
class App;
}

namespace service_recovery {

inline constexpr std::uint32_t kLimit = 3;
inline constexpr std::string_view kEvent = "orvella:service-recovery";

// What the page sees; raised revision at every publication.
struct RecoveryNotice {
  std::uint32_t revision = 0;
  std::string phase = "idle";
  std::uint32_t attempt = 0;
  std::uint32_t limit = kLimit;
  std::optional<std::string> reason;
  bool operator==(const RecoveryNotice&) const = default;
};
BOOST_DESCRIBE_STRUCT(RecoveryNotice, (), (revision, phase, attempt, limit, reason))

namespace policy {

using Elapsed = std::chrono::nanoseconds;  // since monitoring began

inline constexpr auto kGap = std::chrono::seconds(30);
inline constexpr std::uint32_t kFailuresBeforeRestart = 6;
inline constexpr auto kHealthyReset = std::chrono::seconds(300);

// The restart policy's counters.
struct Policy {
  std::optional<Elapsed> healthy_since;
  std::optional<Elapsed> last_observed;
  std::uint32_t failures = 0;
  std::uint32_t attempts = 0;

  // Records one observation; true when the service must be restarted.
  bool observe(Elapsed now, bool healthy, bool exited);
};

}  // namespace policy

// The verified account the monitor works for.
struct Identity {
  std::string revision;
  std::optional<std::filesystem::path> root;  // the private storage root, when a profile was opened

  // The identity of `revision` with the current private storage root.
  static support::Result<Identity> verified(std::string revision);
  // Fails unless the current private storage root is still this identity's.
  support::Status run() const;
};

struct State {
  RecoveryNotice notice;
  std::optional<std::string> owner;
  std::optional<Identity> identity;
  policy::Policy policy;
  std::uint32_t generation = 0;
  bool enabled = false;
  bool started = false;

  support::Status own(std::string_view spawn_revision);
  void publish(host::App& app, std::string_view phase, std::optional<std::string> reason = std::nullopt);
  void replaced(Identity identity);
  // The guard of every step: enabled, bound to the same revision and still
  // in the generation the step's cycle read.
  bool admits(std::uint32_t generation) const;
};

inline constexpr std::string_view kUnavailable = "Recovery state is unavailable";
inline constexpr std::string_view kOwnershipUnavailable = "Local service ownership is unavailable";
inline constexpr std::string_view kOtherSignIn =
    "The local service belongs to another sign-in. Restart Orvella before continuing.";
inline constexpr std::string_view kNotAuthorized = "The original sign-in has not authorized this service";
inline constexpr std::string_view kOtherStore = "The original private store is unavailable";
inline constexpr std::string_view kChatOnly = "Service recovery is available in local chat windows only";
inline constexpr std::string_view kQuitting = "Orvella is preparing to quit";
inline constexpr std::string_view kVerifyFirst =
    "Verify the original sign-in or restart Orvella before restoring the local service";
inline constexpr std::string_view kRepeated = "Repeated local service failures. Review the logs before retrying.";
inline constexpr std::string_view kCouldNotContinue =
    "Local service recovery could not safely continue. Your saved data was preserved; review desktop logs.";

// Managed state: the monitor lock around one State, and the clock the monitor
// task reads (the system clock unless a test gives its own).
class Recovery {
 public:
  explicit Recovery(std::shared_ptr<support::Clock> clock = support::Clock::system());

  struct Locked {
    license::PoisonMutex::Guard guard;
    State& state;
  };
  // The locked state; nothing when an earlier holder failed while holding it.
  std::optional<Locked> lock() const;
  support::Result<RecoveryNotice> status() const;
  const std::shared_ptr<support::Clock>& clock() const { return clock_; }

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<support::Clock> clock_;
};

// Binds the spawned service (after model-connection recovery is started for
// it) and spawns the monitor task the first time it binds. Failures are logged.
void start(host::App& app, std::string url, support::Secret password, std::string revision, bool native_gateway);
// Binds the verified account under `revision`.
support::Status verified(host::App& app, std::string_view revision);

// The command bodies.
support::Result<RecoveryNotice> service_recovery_status(commands::CallingWebview webview);
support::Result<RecoveryNotice> service_recovery_stop(commands::CallingWebview webview);
support::Result<RecoveryNotice> service_recovery_retry(commands::CallingWebview webview);

// The monitor task (spawned by `start`; tests may run it themselves).
runtime::Task<void> monitor(std::shared_ptr<host::App> app, std::string url, support::Secret password);

}  // namespace service_recovery
