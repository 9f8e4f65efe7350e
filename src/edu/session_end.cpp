// How a session ends: given-up tokens signed out in the background, an expired
// credential, and the one road out (sign-out, forgetting, password change).
#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/account/license_gate.hpp"
#include "src/account_store/license.hpp"
#include "src/edu/keychain.hpp"
#include "src/edu/session.hpp"
#include "src/edu/settings.hpp"
#include "support/log.hpp"

namespace edu::session {

namespace {

constexpr std::chrono::seconds kSignOutLimit{5};

}  // namespace

std::optional<OperationHold> try_operation(State& state) {
  auto lock = state.operation_lock();
  auto guard = lock->try_lock();
  if (!guard) return std::nullopt;
  return OperationHold{std::move(lock), std::move(*guard)};
}

runtime::Task<OperationHold> wait_operation(State& state) {
  auto lock = state.operation_lock();
  auto work = lock->lock();
  auto guard = co_await std::move(work);
  co_return OperationHold{std::move(lock), std::move(guard)};
}

void retire(State& state, SharedBearer token) {
  auto client = state.account_client();
  if (!client || !token) return;
  runtime::spawn(
      [client, token]() -> runtime::Task<void> {
        auto work = client->sign_out(*token);
        co_await runtime::with_timeout(support::Clock::system(), kSignOutLimit, std::move(work));
      },
      "edu-retire");
}

runtime::Task<void> expired(host::App& app, State& state, EduNotice notice) {
  auto forgetting = keychain::remove(keychain::secrets_of(app), keychain_service(state));
  co_await std::move(forgetting);
  {
    auto inner = state.inner();
    if (inner->phase == EduPhase::signedIn) inner->phase = EduPhase::expired;
    inner->remembered = false;
    inner->has_password = false;
    inner->invite_code.reset();
    inner->invites_left = 0;
    inner->account_token.reset();
  }
  auto saving = settings::save_notice(app, notice);
  co_await std::move(saving);
  emit(app);
}

runtime::Task<support::Status> end(host::App& app, State& state, OperationHold hold, EndReason reason) {
  EduNotice notice = EduNotice::signedOut;
  bool keep = false;
  SharedBearer token;
  {
    auto inner = state.inner();
    const auto phase = inner->phase;
    if (phase != EduPhase::signedOut && phase != EduPhase::signedIn && phase != EduPhase::expired)
      co_return support::fail(std::string(codes::busy));
    const bool was_expired = phase == EduPhase::expired;
    switch (reason) {
      case EndReason::sign_out:
        notice = was_expired ? EduNotice::sessionExpired : EduNotice::signedOut;
        keep = was_expired;
        break;
      case EndReason::forget:
        notice = was_expired ? EduNotice::sessionExpired : EduNotice::signedOut;
        keep = false;
        break;
      case EndReason::password_change:
        notice = EduNotice::passwordChanged;
        keep = true;
        break;
    }
    inner->phase = EduPhase::signingOut;
    if (inner->gateway_handle) {
      inner->gateway_handle->close();
      inner->gateway_handle->set_archive_bearer(std::nullopt);
    }
    token = std::move(inner->account_token);
    inner->account_token.reset();
  }
  emit(app);
  if (auto client = state.account_client(); client && token) {
    auto work = client->sign_out(*token);
    co_await runtime::with_timeout(support::Clock::system(), kSignOutLimit, std::move(work));
  }
  token.reset();
  {
    auto forgetting = keychain::remove(keychain::secrets_of(app), keychain_service(state));
    co_await std::move(forgetting);
    auto saving = settings::save_notice(app, notice);
    co_await std::move(saving);
    auto settling = state.settle_username(app, keep);
    co_await std::move(settling);
  }

  auto clearing = license::clear_license(app);
  auto cleared = co_await std::move(clearing);
  if (cleared) {
    if (auto facilities = app.try_state<platform::Facilities>(); facilities && facilities->restarter)
      facilities->restarter->restart();
    else
      app.request_restart();
    co_return support::ok();
  }
  support::log::warn(kLogTarget, "Edu sign-out could not clear the local session", {{"error", cleared.error()}});
  state.inner()->phase = EduPhase::expired;
  emit(app);
  (void)hold;
  co_return cleared;
}

runtime::Task<support::Status> sign_out(host::App& app) {
  auto state = State::of(app);
  if (!state) co_return support::fail(std::string(codes::unavailable));
  auto hold = try_operation(*state);
  if (!hold) co_return support::fail(std::string(codes::busy));
  auto work = end(app, *state, std::move(*hold), EndReason::sign_out);
  co_return co_await std::move(work);
}

}  // namespace edu::session
