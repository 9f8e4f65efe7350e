// The education session: one state record per application (the process-wide
// session state, installed once at set-up as the application's managed state
// and never replaced), its phases and notices, the status the page reads and
// the "edu-session-changed" event that announces every change, and the code
// texts of the education commands.
//
// Lock order: the operation lock (asynchronous, held across waits by a flow
// that changes the session), then the state lock (short sections only; never
// held across a wait, an emission, the secret store or the settings file),
// then the gateway's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edu-gateway/src/account/account.hpp"
#include "edu-gateway/src/error.hpp"
#include "edu-gateway/src/account/models.hpp"
#include "edu-gateway/src/proxy/proxy.hpp"
#include "src/commands/named_type.hpp"
#include "src/edu/records.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace edu::session {

// The log targets of the session's lines and of the Edu commands' lines.
inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::edu::session";
inline constexpr std::string_view kEduLogTarget = "ridavavoviz_lib::edu";

using Bearer = edu_gateway::account::Bearer;
using SharedBearer = std::shared_ptr<const Bearer>;

// The sign-in that waits for the terms to be accepted.
struct PendingTerms {
  SharedBearer token;
  std::optional<std::string> username;
  bool remember = false;
};

struct ServiceFlags {
  bool latex = false;
  bool citation = false;
};

// The session's data, behind the state lock: the twelve fields the page
// sees (the status part) and what never leaves the session.
struct Inner : EduStatus {
  std::optional<std::string> default_model;
  std::optional<edu_gateway::credential::Images> image_models;
  std::optional<edu_gateway::proxy::Proxy> gateway_handle;
  std::optional<std::filesystem::path> student_root;
  std::optional<PendingTerms> pending_terms;
  edu_gateway::models::Catalog model_catalog;
  SharedBearer account_token;
  ServiceFlags service_flags;

  // Moves to `next` when the phase is one of `allowed`; "EDU_BUSY" otherwise
  // (nothing changed). Announces nothing.
  support::Status begin(std::initializer_list<EduPhase> allowed, EduPhase next);
  // Back to signedOut with `notice` and `remembered_now`: every field of the
  // signed-in student is cleared (the account token and a pending sign-in
  // released), the gateway is closed and keeps its place; the user name, the
  // providers and whether remembering is offered stay. Announces nothing.
  void signed_out(std::optional<EduNotice> notice, bool remembered_now);
  EduStatus status() const;
};

// The User-Agent of the account client and of the gateway's upstream requests.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) OrvellaEduDesktop";

// Settings the application gives the session when it installs it.
struct Config {
  std::string identifier;  // the bundle identifier: the secret store's service is it + ".edu-session"
  edu_gateway::Url account_origin;
  edu_gateway::Url gateway_origin;
  std::string user_agent;
  edu_gateway::account::ClientOptions client_options;
  std::shared_ptr<support::Clock> clock = support::Clock::system();
  // How long quitting waits for the sign-out of a session that is not remembered.
  std::chrono::milliseconds quit_sign_out_limit{2000};
};

class State {
 public:
  // Builds the account client from `config`; without one (an unusable
  // address), every account request answers "EDU_INTERNAL".
  // The account client goes through `http` (the application's client).
  State(Config config, std::shared_ptr<support::http::Client> http);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The installed state of `app`, or null before the set-up installed it.
  static std::shared_ptr<State> of(const host::App& app);

  const Config& config() const { return config_; }

  // The state lock; the guard reads and changes the session's data.
  class Guard {
   public:
    explicit Guard(State& state) : lock_(state.inner_lock_), inner_(&state.inner_) {}
    Inner* operator->() const { return inner_; }
    Inner& operator*() const { return *inner_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };
  Guard inner() { return Guard(*this); }

  // The operation lock, shared so a task may hold it as long as it runs.
  const std::shared_ptr<runtime::Mutex>& operation_lock() const { return operation_lock_; }
  runtime::Mutex& providers_lock() { return providers_lock_; }

  // The browser sign-in's cancel signal, behind its own lock.
  struct OAuth {
    std::shared_ptr<std::function<void()>> cancel;
  };
  std::pair<std::unique_lock<std::mutex>, OAuth*> oauth() { return {std::unique_lock(oauth_lock_), &oauth_}; }

  // The account client, or "EDU_INTERNAL" when there is none.
  support::Result<std::shared_ptr<edu_gateway::account::AccountClient>> account() const;
  const std::shared_ptr<edu_gateway::account::AccountClient>& account_client() const { return account_client_; }

  // Stores the running restore's abort and gives back the one stored before.
  using Abort = std::function<void()>;
  std::optional<Abort> set_restore(std::optional<Abort> abort);
  std::atomic<std::uint64_t>& restore_generation() { return restore_generation_; }

  // A copy of the twelve fields the page sees, taken under the state lock.
  EduStatus status();
  // Keeps or forgets the user name, in the state and as the last user name of
  // the edition settings.
  runtime::Task<void> settle_username(host::App& app, bool keep);

 private:
  Config config_;
  std::shared_ptr<runtime::Mutex> operation_lock_ = std::make_shared<runtime::Mutex>();
  std::mutex inner_lock_;
  Inner inner_;
  std::mutex restore_lock_;
  std::optional<Abort> restore_task_;
  std::atomic<std::uint64_t> restore_generation_{0};
  std::mutex oauth_lock_;
  OAuth oauth_;
  runtime::Mutex providers_lock_;
  std::shared_ptr<edu_gateway::account::AccountClient> account_client_;

 public:
  // The receiving end of the current gateway's events (kept while the
  // gateway may still report).
  std::shared_ptr<edu_gateway::proxy::EventReceiver> gateway_events;
};

// Installs the session state once (a second call keeps the first): signed
// out, with the notice (and, after an expiry or a password change, the last
// user name) of the edition settings. Announces nothing.
void install(host::App& app, Config config);

// The code text of an education error ("EDU_INVALID_INPUT", ...; both retry
// forms are "EDU_TRY_AGAIN").
std::string code(const edu_gateway::error::EduError& error);
// Logs a failure that has no code of its own and gives "EDU_INTERNAL".
std::string internal(std::string_view failure);

// Announces the current status as "edu-session-changed" to every window.
// Never call with the state lock held.
void emit(host::App& app);

// The code texts the session makes itself.
namespace codes {
inline constexpr std::string_view unavailable = "EDU_UNAVAILABLE";
inline constexpr std::string_view busy = "EDU_BUSY";
inline constexpr std::string_view signed_out = "EDU_SIGNED_OUT";
inline constexpr std::string_view internal = "EDU_INTERNAL";
inline constexpr std::string_view restart_required = "EDU_RESTART_REQUIRED";
inline constexpr std::string_view not_remembered = "EDU_NOT_REMEMBERED";
inline constexpr std::string_view invalid_input = "EDU_INVALID_INPUT";
}  // namespace codes

// A refusal that answers `text` (one of the codes above, or another text).
inline support::Status refused(std::string_view text) { return support::fail(std::string(text)); }

// The secret store's service of the remembered session.
std::string keychain_service(const State& state);

// An expiry as RFC 3339 text in UTC: "+00:00", fractions only when not zero
// (3, 6 or 9 digits).
std::string rfc3339(edu_gateway::credential::Instant instant);

// ---- the operation lock ----

struct OperationHold {
  std::shared_ptr<runtime::Mutex> lock;
  runtime::Mutex::Guard guard;
};
// The lock when it is free; none when another flow holds it.
std::optional<OperationHold> try_operation(State& state);
runtime::Task<OperationHold> wait_operation(State& state);

// ---- the student's gateway ----

// Asks the account service for a fresh credential when the gateway's renewal
// is due; a refusal for the account ends the session as expired.
class Refresher final : public edu_gateway::proxy::Refresh {
 public:
  explicit Refresher(std::weak_ptr<host::App> app) : app_(std::move(app)) {}
  void refresh(std::function<void(edu_gateway::proxy::RefreshResult)> done) override;

 private:
  std::weak_ptr<host::App> app_;
};

// Starts a gateway for `credential` with the session's settings and a receiver
// of its events; the error message otherwise.
support::Result<edu_gateway::proxy::Proxy> start_proxy(host::App& app, State& state,
                                                       edu_gateway::credential::Credential credential);
// Gives the held gateway the credential (reopening it, same port and key) or
// starts one; the account token becomes its archive bearer.
support::Status install_gateway(host::App& app, State& state, edu_gateway::credential::Credential credential,
                                const SharedBearer& token);

// ---- completing a sign-in ----

// The one road from an issued credential to a signed-in student. The caller
// holds the operation lock. `generation` is the restore's, none for a sign-in.
runtime::Task<support::Status> complete(host::App& app, State& state, std::optional<std::uint64_t> generation,
                                        SharedBearer token, edu_gateway::credential::Credential credential,
                                        std::string username, bool remember);
// The student's root folder with "data", "config", "cache", "state" and "tmp"
// (owner only); "EDU_INTERNAL" when one cannot be made.
support::Result<std::filesystem::path> student_directories(host::App& app, std::string_view user_id);
// Hands the sign-in to the account session: a desktop account token of its
// own, the activation under the account revision, the sign-in gate released.
runtime::Task<support::Status> activate(host::App& app, State& state, std::optional<std::uint64_t> generation);

// ---- user-name sign-in and terms ----

runtime::Task<support::Status> sign_in(host::App& app, EduSignInInput input);
// One attempt of a sign-in: from the student's input to a completed, parked
// or failed sign-in.
using Attempt = std::function<runtime::Task<support::Status>(host::App&, State&)>;
// The sign-in flow every sign-in runs in: the start-up still at the sign-in
// window, the operation lock (held for the whole attempt), signedOut to
// signingIn with the notice cleared, and back to signedOut when the attempt fails.
runtime::Task<support::Status> signing_in(host::App& app, Attempt run);
// The user-name attempt.
runtime::Task<support::Status> attempt(host::App& app, State& state, EduSignInInput input);
// After an account token: the credential, then the completion, the terms
// step, or the token given up. `expected` is the user name the credential
// must carry (none for a browser sign-in).
runtime::Task<support::Status> finish(host::App& app, State& state, SharedBearer token,
                                      std::optional<std::string> expected, bool remember);
// Reads the terms version and parks the sign-in until it is accepted or declined.
runtime::Task<support::Status> park_for_terms(host::App& app, State& state, SharedBearer token,
                                              std::optional<std::string> username, bool remember);
runtime::Task<support::Status> accept_terms(host::App& app, std::string version);
support::Status decline_terms(host::App& app);

// ---- session end ----

enum class EndReason { sign_out, forget, password_change };

// Signs a given-up account token out in the background (5 s at most).
void retire(State& state, SharedBearer token);
// A signed-in session whose credential can no longer be renewed.
runtime::Task<void> expired(host::App& app, State& state, EduNotice notice);
// The one road out of a session: signs the token out, stores the notice,
// runs the account session's sign-out and restarts the application. Gives
// the account session's message when its sign-out fails (phase expired).
runtime::Task<support::Status> end(host::App& app, State& state, OperationHold hold, EndReason reason);
runtime::Task<support::Status> sign_out(host::App& app);

// ---- restore ----

// Restores a remembered session in the background under the current generation.
// Its outcome: none when the restore was aborted.
runtime::SharedFuture<support::Status> spawn_restore(host::App& app, SharedBearer token, std::string username);
runtime::Task<support::Status> restore(std::shared_ptr<host::App> app, SharedBearer token, std::string username,
                                       std::uint64_t generation,
                                       std::shared_ptr<runtime::WatchReceiver<bool>> aborted = nullptr);
runtime::Task<void> restore_failed(host::App& app, State& state, std::string code, SharedBearer token);
runtime::Task<support::Status> resume(host::App& app);
runtime::Task<support::Status> forget(host::App& app);
// The signed-in student's account token, or "EDU_SIGNED_OUT".
support::Result<SharedBearer> signed_in_bearer(State& state);

// Starts the session (the remembered session's restore); does nothing when
// the session state is not installed. Returns at once.
void start(host::App& app);
// The education variables of the local service, in order. "EDU_UNAVAILABLE"
// while the session is not installed; "EDU_SIGNED_OUT" while no student is
// signed in with an open model gateway.
support::Result<std::vector<std::pair<std::string, std::string>>> environment(host::App& app);
// The signed-in student's "data" folder; none while no student is signed in.
std::optional<std::filesystem::path> data_home(const host::App& app);

// Closes the model gateway and signs a held, not remembered student out
// (bounded to 2 s); does nothing when the session state is not installed.
void shutdown(host::App& app);

}  // namespace edu::session
