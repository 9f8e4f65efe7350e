// The user-name sign-in and the terms step.
#include "host/app.hpp"
#include "src/edu/session.hpp"
#include "src/edu/settings.hpp"
#include "src/startup/startup_status.hpp"

namespace edu::session {

namespace {


// The start-up must still wait at the sign-in window.
support::Status at_sign_in(host::App& app) {
  auto startup = app.try_state<startup_status::Startup>();
  if (!startup) return refused("Startup status is unavailable");
  auto status = startup->status();
  if (!status) return support::fail(std::move(status).error());
  if (status->phase != startup_status::Phase::signIn) return refused(codes::busy);
  return support::ok();
}

}  // namespace

runtime::Task<support::Status> finish(host::App& app, State& state, SharedBearer token,
                                      std::optional<std::string> expected, bool remember) {
  auto client = state.account_client();
  auto asking = client->credential(*token, expected);
  auto issued = co_await std::move(asking);
  if (issued) {
    auto username = issued->user.username;
    auto completing = complete(app, state, std::nullopt, token, std::move(*issued), std::move(username), remember);
    co_return co_await std::move(completing);
  }
  if (issued.error().is("EDU_TERMS_REQUIRED")) {
    auto parking = park_for_terms(app, state, token, expected, remember);
    co_return co_await std::move(parking);
  }
  retire(state, token);
  co_return refused(code(issued.error()));
}

runtime::Task<support::Status> attempt(host::App& app, State& state, EduSignInInput input) {
  auto identity = edu_gateway::account::Identity::parse(input.username);
  if (!identity) co_return refused(code(identity.error()));
  if (auto checked = edu_gateway::account::password(input.password.expose()); !checked)
    co_return refused(code(checked.error()));
  auto client = state.account();
  if (!client) co_return std::unexpected(std::move(client).error());
  auto signing = (*client)->sign_in(identity->text(), input.password, input.remember);
  auto token = co_await std::move(signing);
  if (!token) co_return refused(code(token.error()));
  std::optional<std::string> expected;
  if (std::holds_alternative<edu_gateway::account::Identity::Username>(identity->value)) expected = identity->text();
  auto finishing = finish(app, state, std::make_shared<const Bearer>(std::move(*token)), expected, input.remember);
  co_return co_await std::move(finishing);
}

runtime::Task<support::Status> sign_in(host::App& app, EduSignInInput input) {
  return signing_in(app, [input = std::move(input)](host::App& a, State& s) mutable {
    return attempt(a, s, std::move(input));
  });
}

runtime::Task<support::Status> signing_in(host::App& app, Attempt run) {
  auto state = State::of(app);
  if (!state) co_return refused(codes::unavailable);
  if (auto ready = at_sign_in(app); !ready) co_return ready;
  auto hold = try_operation(*state);
  if (!hold) co_return refused(codes::busy);
  {
    auto inner = state->inner();
    if (auto begun = inner->begin({EduPhase::signedOut}, EduPhase::signingIn); !begun) co_return begun;
    inner->notice.reset();
  }
  {
    auto saving = settings::save_notice(app, std::nullopt);
    co_await std::move(saving);
  }
  emit(app);
  auto trying = run(app, *state);
  auto result = co_await std::move(trying);
  if (!result) {
    auto inner = state->inner();
    if (inner->phase == EduPhase::signingIn) inner->signed_out(std::nullopt, inner->remembered);
  }
  emit(app);
  co_return result;
}

runtime::Task<support::Status> park_for_terms(host::App& app, State& state, SharedBearer token,
                                              std::optional<std::string> username, bool remember) {
  auto client = state.account();
  if (!client) co_return std::unexpected(std::move(client).error());
  auto reading = (*client)->terms_version(*token);
  auto version = co_await std::move(reading);
  if (!version) {
    retire(state, token);
    co_return refused(code(version.error()));
  }
  {
    auto inner = state.inner();
    inner->phase = EduPhase::termsRequired;
    inner->terms_version = *version;
    inner->username = username;
    inner->pending_terms = PendingTerms{std::move(token), std::move(username), remember};
  }
  emit(app);
  co_return support::ok();
}

runtime::Task<support::Status> accept_terms(host::App& app, std::string version) {
  auto state = State::of(app);
  if (!state) co_return refused(codes::unavailable);
  auto hold = try_operation(*state);
  if (!hold) co_return refused(codes::busy);
  std::optional<PendingTerms> pending;
  {
    auto inner = state->inner();
    if (inner->phase != EduPhase::termsRequired || inner->terms_version != version) co_return refused(codes::busy);
    inner->phase = EduPhase::signingIn;
    pending = std::move(inner->pending_terms);
    inner->pending_terms.reset();
  }
  emit(app);

  support::Status result = support::ok();
  bool handed_over = false;  // the completion disposes of the token itself
  auto client = state->account_client();
  if (!pending) {
    result = refused(codes::busy);
  } else if (!client) {
    result = refused(codes::internal);
  } else {
    auto accepting = client->accept_terms(*pending->token, version);
    auto accepted = co_await std::move(accepting);
    if (!accepted) {
      result = refused(code(accepted.error()));
    } else {
      auto asking = client->credential(*pending->token, pending->username);
      auto issued = co_await std::move(asking);
      if (!issued) {
        result = refused(code(issued.error()));
      } else {
        handed_over = true;
        auto username = issued->user.username;
        auto completing =
            complete(app, *state, std::nullopt, pending->token, std::move(*issued), std::move(username), pending->remember);
        result = co_await std::move(completing);
      }
    }
  }
  // A token given up here is signed out like every other given-up token.
  if (!result && pending && !handed_over) retire(*state, pending->token);
  if (!result) {
    auto inner = state->inner();
    if (inner->phase == EduPhase::signingIn) inner->signed_out(std::nullopt, inner->remembered);
  }
  emit(app);
  co_return result;
}

support::Status decline_terms(host::App& app) {
  auto state = State::of(app);
  if (!state) return refused(codes::unavailable);
  std::optional<PendingTerms> pending;
  {
    auto inner = state->inner();
    if (inner->phase != EduPhase::termsRequired) return refused(codes::busy);
    pending = std::move(inner->pending_terms);
    inner->pending_terms.reset();
    inner->signed_out(EduNotice::signedOut, inner->remembered);
  }
  if (pending) retire(*state, pending->token);
  emit(app);
  return support::ok();
}

}  // namespace edu::session
