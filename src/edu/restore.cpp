// Start, restore of a remembered session, resume and forget, and the quit.
#include "host/app.hpp"
#include "src/account_store/license.hpp"
#include "src/edu/keychain.hpp"
#include "src/edu/browser_sign_in.hpp"
#include "src/edu/session.hpp"
#include "src/startup/startup_status.hpp"
#include "support/log.hpp"

namespace edu::session {

namespace {

constexpr std::chrono::milliseconds kRetryPause{250};
// Counts answers that carry a wait of their own; the 250 ms repeats aren't charged against it.
constexpr unsigned kWaits = 4;
// Bounds the sign-out request in forget(), so that an unreachable service can't keep the stored
// session from being removed.
constexpr std::chrono::seconds kForgetSignOutLimit{5};

using Credential = edu_gateway::credential::Credential;
using Abort = std::shared_ptr<runtime::WatchReceiver<bool>>;



// Sleeps on the session's clock; true when the restore was aborted meanwhile.
runtime::Task<bool> pause(const std::shared_ptr<support::Clock>& clock, std::chrono::nanoseconds duration,
                          const Abort& aborted) {
  // Without a receiver there is nothing to listen to: the pause runs its full length and counts as
  // not aborted.
  if (!aborted) {
    co_await runtime::sleep_for(clock, duration);
    co_return false;
  }
  auto waiting = aborted->changed();
  // A value means that changed() finished before the time ran out, which is the abort; an empty
  // result means the whole pause passed.
  auto woken = co_await runtime::with_timeout(clock, duration, std::move(waiting));
  co_return woken.has_value();
}

// The credential of a remembered session: a retry-now answer is asked once
// more after 250 ms, a waiting answer after its wait, at most four waits.
// None when the restore was aborted during a pause.
runtime::Task<std::optional<edu_gateway::account::EduResult<Credential>>> credential_of(
    const edu_gateway::account::AccountClient& client, const Bearer& token, const std::string& username,
    const std::shared_ptr<support::Clock>& clock, const Abort& aborted) {
  using edu_gateway::error::code::try_again;
  // Four waits allow five rounds, and a round may ask twice, so one call makes at most ten
  // requests.
  unsigned waits = kWaits;
  for (;;) {
    auto asking = client.credential_once(token, username);
    auto outcome = co_await std::move(asking);
    if (!outcome && outcome.error().is(try_again) && !outcome.error().wait) {
      auto pausing = pause(clock, kRetryPause, aborted);
      if (co_await std::move(pausing)) co_return std::nullopt;
      auto again = client.credential_once(token, username);
      // Replaces the first answer, so the check below judges the second one. If that one brings a
      // wait, the wait is honoured; if it's again a retry without a wait, it goes back to the
      // caller as the failure.
      outcome = co_await std::move(again);
    }
    if (!outcome && outcome.error().is(try_again) && outcome.error().wait && waits > 0) {
      --waits;
      auto pausing = pause(clock, *outcome.error().wait, aborted);
      if (co_await std::move(pausing)) co_return std::nullopt;
      continue;
    }
    co_return outcome;
  }
}

// Decides what restore_failed() does with the stored session: transient keeps it, the other three
// remove it.
enum class Failure { transient, disabled, signed_out, other };

// Compares whole code texts, so a text not listed here falls to other, and with it the stored
// session is dropped: "EDU_NETWORK" is transient, "EDU_INTERNAL" is other.
Failure classify(const std::string& text) {
  for (const auto* transient : {"EDU_RATE_LIMITED", "EDU_TRY_AGAIN", "EDU_SERVICE_UNAVAILABLE", "EDU_NETWORK"})
    if (text == transient) return Failure::transient;
  if (text == "EDU_ACCOUNT_DISABLED" || text == "EDU_NOT_ALLOWED") return Failure::disabled;
  if (text == codes::signed_out) return Failure::signed_out;
  return Failure::other;
}

// A restore that ends on a road that moves no phase (no account client, the
// terms unreadable, the gateway not started) still leaves restoring: signed
// out for a passing reason, the remembered session kept for another try.
void leave_restoring(host::App& app, State& state, std::uint64_t generation) {
  {
    auto inner = state.inner();
    // A changed phase or generation means another flow, such as forget(), now owns the state, so
    // nothing is changed or announced.
    if (inner->phase != EduPhase::restoring || state.restore_generation().load() != generation) return;
    inner->signed_out(EduNotice::networkUnavailable, true);
  }
  // Stands outside the block above because emit() takes the state lock itself; with the guard
  // still held it would wait for itself.
  emit(app);
}

}  // namespace

// Moves signedOut to restoring when the secret store holds a session, then leaves the rest to the
// background task. With nothing stored the phase stays signedOut and no event is sent.
void start(host::App& app) {
  auto state = State::of(app);
  if (!state) return;
  // Which browser sign-ins the account service offers; nobody waits for it.
  if (auto client = state->account_client()) {
    runtime::spawn(
        [app = app.shared_from_this(), client, state]() -> runtime::Task<void> {
          auto loading = load_providers(*app, client, state);
          co_await std::move(loading);
        },
        "edu load providers");
  }
  auto loaded = keychain::load_at_start(keychain::secrets_of(app), keychain_service(*state));
  if (!loaded) return;
  {
    auto inner = state->inner();
    // The phase is checked again under the lock, so a flow that began in the meantime isn't
    // overwritten.
    if (inner->phase != EduPhase::signedOut) return;
    inner->phase = EduPhase::restoring;
    // Set before the announcement so the page can show whose session is being restored.
    inner->username = loaded->username;
    inner->remembered = true;
  }
  emit(app);
  spawn_restore(app, std::make_shared<const Bearer>(std::move(loaded->token)), loaded->username);
}

// Runs restore() as a task of its own and returns a future for its outcome: start() drops the
// future, resume() waits on it. The generation is read here, at the spawn, so a forget() that
// comes later makes this restore stale.
runtime::SharedFuture<support::Status> spawn_restore(host::App& app, SharedBearer token, std::string username) {
  auto state = State::of(app);
  const std::uint64_t generation = state ? state->restore_generation().load() : 0;
  auto [abort_sender, abort_receiver] = runtime::watch<bool>(false);
  auto sender = std::make_shared<runtime::WatchSender<bool>>(std::move(abort_sender));
  auto aborted = std::make_shared<runtime::WatchReceiver<bool>>(std::move(abort_receiver));
  auto [promise, future] = runtime::shared_future<support::Status>();
  // Gives forget() the means to cut a pause short; the callback replaces that of an earlier
  // restore.
  if (state) state->set_restore([sender] { sender->send(true); });
  // The task holds its own reference to `sender`, so the channel keeps its sending end until the
  // restore is over, even after forget() has taken the stored callback away.
  runtime::spawn(
      [app = app.shared_from_this(), token, username, generation, aborted, sender,
       promise = std::move(promise)]() mutable -> runtime::Task<void> {
        auto restoring = restore(app, token, std::move(username), generation, aborted);
        auto outcome = co_await std::move(restoring);
        promise.set(std::move(outcome));
      },
      "edu-restore");
  return future;
}

// Holds the operation lock from here to the end, asks for a credential, and goes one of three
// ways: complete() on success, park_for_terms() when terms are due, restore_failed() for other
// errors.
runtime::Task<support::Status> restore(std::shared_ptr<host::App> app, SharedBearer token, std::string username,
                                       std::uint64_t generation, Abort aborted) {
  auto state = State::of(*app);
  if (!state) co_return refused(codes::unavailable);
  auto waiting = wait_operation(*state);
  auto hold = co_await std::move(waiting);
  {
    auto inner = state->inner();
    // The wait for the lock may have been long. If the restore was spawned at generation 0 and
    // forget() has raised it to 1, the numbers differ and the restore ends without touching the
    // session.
    if (inner->phase != EduPhase::restoring || state->restore_generation().load() != generation)
      co_return refused(codes::busy);
  }
  auto client = state->account_client();
  if (!client) {
    leave_restoring(*app, *state, generation);
    co_return refused(codes::internal);
  }
  // An abort is noticed during the pauses; a request already sent runs to its answer.
  auto asking = credential_of(*client, *token, username, state->config().clock, aborted);
  auto outcome = co_await std::move(asking);
  // The phase stays restoring here on purpose: forget() is waiting for the operation lock and
  // moves it on.
  if (!outcome) co_return support::ok();  // aborted: the forgetting takes over
  if (*outcome) {
    auto completing = complete(*app, *state, generation, token, std::move(**outcome), username, true);
    auto completed = co_await std::move(completing);
    // Does nothing if complete() already moved the phase, so a notice set there isn't overwritten.
    if (!completed) leave_restoring(*app, *state, generation);
    co_return completed;
  }
  const auto failure = code(outcome->error());
  if (failure == "EDU_TERMS_REQUIRED") {
    auto parking = park_for_terms(*app, *state, token, username, true);
    auto parked = co_await std::move(parking);
    if (!parked) leave_restoring(*app, *state, generation);
    co_return parked;
  }
  auto failing = restore_failed(*app, *state, failure, std::move(token));
  co_await std::move(failing);
  co_return refused(failure);
}

// Maps the failure to a notice and to the fate of the stored session. "EDU_NETWORK" gives
// networkUnavailable and keeps it, so resume() can try again; "EDU_INTERNAL" gives no notice,
// signs the token out and removes it.
runtime::Task<void> restore_failed(host::App& app, State& state, std::string failure, SharedBearer token) {
  std::optional<EduNotice> notice;
  bool keep = false;
  switch (classify(failure)) {
    case Failure::transient:
      notice = EduNotice::networkUnavailable;
      keep = true;
      break;
    case Failure::disabled:
      notice = EduNotice::accountDisabled;
      break;
    case Failure::signed_out:
      notice = EduNotice::sessionExpired;
      break;
    case Failure::other:
      retire(state, token);
      break;
  }
  // The removal comes before the phase changes. While it runs the phase is still restoring, so
  // resume(), which begins from signedOut, can't load the entry that is being removed.
  if (!keep) {
    auto forgetting = keychain::remove(keychain::secrets_of(app), keychain_service(state));
    co_await std::move(forgetting);
  }
  support::log::info(kLogTarget, "Edu could not restore the remembered session", {{"code", failure}});
  // The guard is a temporary that ends with this statement, so emit() can take the lock on the
  // next line.
  state.inner()->signed_out(notice, keep);
  emit(app);
}

runtime::Task<support::Status> resume(host::App& app) {
  auto state = State::of(app);
  if (!state) co_return refused(codes::unavailable);
  auto startup = app.try_state<startup_status::Startup>();
  if (!startup) co_return refused("Startup status is unavailable");
  auto status = startup->status();
  if (!status) co_return support::fail(std::move(status).error());
  // Resuming makes sense while the start-up still stands at its sign-in step; later phases are
  // refused as busy.
  if (status->phase != startup_status::Phase::signIn) co_return refused(codes::busy);
  {
    auto inner = state->inner();
    // Claims the phase before the first wait, so a second resume() during the load gets EDU_BUSY
    // instead of starting another restore.
    if (auto begun = inner->begin({EduPhase::signedOut}, EduPhase::restoring); !begun) co_return begun;
  }
  auto loading = keychain::load(keychain::secrets_of(app), keychain_service(*state));
  auto loaded = co_await std::move(loading);
  {
    auto inner = state->inner();
    if (!loaded) {
      // Nothing usable was stored: the phase goes back to signedOut and the session no longer
      // counts as remembered.
      inner->signed_out(std::nullopt, false);
    } else {
      inner->username = loaded->username;
      inner->remembered = true;
      inner->notice.reset();
    }
  }
  emit(app);
  if (!loaded) co_return refused(codes::not_remembered);
  auto future = spawn_restore(app, std::make_shared<const Bearer>(std::move(loaded->token)), loaded->username);
  auto waiting = future.get();
  auto outcome = co_await std::move(waiting);
  // An empty outcome is answered as success, as restore() does for an abort.
  if (!outcome) co_return support::ok();
  co_return *outcome;
}

// Stops a running restore, then takes the path the phase calls for: a signed-in or expired session
// goes through end(); otherwise a parked sign-in is given up and the stored session is signed out
// and removed here.
runtime::Task<support::Status> forget(host::App& app) {
  auto state = State::of(app);
  if (!state) co_return refused(codes::unavailable);
  {
    // Refused before waiting, since a sign-in holds the operation lock for its whole attempt and
    // the caller would hang that long.
    const auto phase = state->inner()->phase;
    if (phase == EduPhase::signingIn || phase == EduPhase::signingOut) co_return refused(codes::busy);
  }
  // Raised before the abort is sent, so a restore that isn't in a pause, and so misses the signal,
  // still finds its generation outdated.
  state->restore_generation().fetch_add(1);
  if (auto abort = state->set_restore(std::nullopt); abort && *abort) (*abort)();
  auto waiting = wait_operation(*state);
  auto hold = co_await std::move(waiting);
  EduPhase phase;
  std::optional<PendingTerms> pending;
  {
    auto inner = state->inner();
    phase = inner->phase;
    if (phase == EduPhase::termsRequired) {
      // Taken out under the lock, so the parked token has one owner and is retired once.
      pending = std::move(inner->pending_terms);
      inner->pending_terms.reset();
    }
  }
  // Asked a second time because the phase may have changed while this flow waited for the
  // operation lock.
  if (phase == EduPhase::signingIn || phase == EduPhase::signingOut) co_return refused(codes::busy);
  if (phase == EduPhase::signedIn || phase == EduPhase::expired) {
    // The lock passes to end() along with the work, so no other flow can slip in between.
    auto ending = end(app, *state, std::move(hold), EndReason::forget);
    co_return co_await std::move(ending);
  }
  if (pending) retire(*state, pending->token);
  const auto service = keychain_service(*state);
  auto loading = keychain::load(keychain::secrets_of(app), service);
  if (auto loaded = co_await std::move(loading)) {
    if (auto client = state->account_client()) {
      auto signing_out = client->sign_out(loaded->token);
      // The result is ignored: a timeout or a refusal doesn't stop the local removal. The token
      // has to be loaded and used before the entry holding it is removed below.
      co_await runtime::with_timeout(support::Clock::system(), kForgetSignOutLimit, std::move(signing_out));
    }
  }
  auto forgetting = keychain::remove(keychain::secrets_of(app), service);
  co_await std::move(forgetting);
  state->inner()->signed_out(std::nullopt, false);
  auto settling = state->settle_username(app, false);
  co_await std::move(settling);
  emit(app);
  co_return support::ok();
}

// Hands out a shared pointer, so the token stays valid for the caller even if the session ends
// right after the lock is released.
support::Result<SharedBearer> signed_in_bearer(State& state) {
  auto inner = state.inner();
  if (inner->phase != EduPhase::signedIn || !inner->account_token) return support::fail(std::string(codes::signed_out));
  return inner->account_token;
}

void shutdown(host::App& app) {
  auto state = State::of(app);
  if (!state) return;
  SharedBearer token;
  bool remembered = false;
  {
    auto inner = state->inner();
    // Done for a remembered session too, before the early return below.
    if (inner->gateway_handle) {
      inner->gateway_handle->close();
      inner->gateway_handle->set_archive_bearer(std::nullopt);
    }
    // Taken out of the state under the lock, so signed_in_bearer() answers EDU_SIGNED_OUT from
    // here on.
    token = std::move(inner->account_token);
    inner->account_token.reset();
    remembered = inner->remembered;
  }
  // A remembered session stays signed in for the next start.
  if (!token || remembered) return;
  auto client = state->account_client();
  if (!client) return;
  const auto clock = state->config().clock;
  const auto limit = state->config().quit_sign_out_limit;
  auto [sender, receiver] = runtime::oneshot<bool>();
  runtime::spawn(
      [client, token, clock, limit, sender = std::move(sender)]() mutable -> runtime::Task<void> {
        auto signing_out = client->sign_out(*token);
        auto answer = co_await runtime::with_timeout(clock, limit, std::move(signing_out));
        sender.send(answer.has_value() && answer->has_value());
      },
      "edu-sign-out");
  // The outer limit is 200 ms longer than the one inside the task: with 2000 ms the quit blocks
  // for up to 2200 ms, which leaves the task time to report its own timeout.
  auto confirmed = runtime::block_on(runtime::with_timeout(clock, limit + std::chrono::milliseconds{200}, receiver.recv()));
  // Three layers are checked: the outer timeout, a channel that closed without a value, and the
  // sent flag, which is false when the sign-out timed out or was refused.
  if (!confirmed || !*confirmed || !**confirmed)
    support::log::warn(kLogTarget, "Edu sign-out at quit did not finish in time", {});
}

}  // namespace edu::session
