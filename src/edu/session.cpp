/*
 * Holds the shared session record and the small operations the sign-in, restore and end flows
 * build on. install() creates one State, seeds it from the saved settings and hands it to the
 * application, where State::of() finds it. Inner's methods take no lock, so callers reach them
 * through the guard of State::inner(). Flows change the data under that guard, release it, and
 * then call emit(), which takes the lock again to copy the status for the page.
 */
#include "src/edu/session.hpp"

#include <algorithm>

#include "host/app.hpp"
#include "platform/http/http.hpp"
#include "src/edu/keychain.hpp"
#include "src/edu/settings.hpp"
#include "support/log.hpp"

namespace edu::session {

namespace {
}  // namespace

// ---- the session's data ----

support::Status Inner::begin(std::initializer_list<EduPhase> allowed, EduPhase next) {
  // The check and the move are one step under the caller's guard. Asking for signedOut while the
  // phase is signingIn gives EDU_BUSY and leaves signingIn in place.
  if (std::find(allowed.begin(), allowed.end(), phase) == allowed.end()) return support::fail(std::string(codes::busy));
  phase = next;
  return support::ok();
}

void Inner::signed_out(std::optional<EduNotice> notice_now, bool remembered_now) {
  phase = EduPhase::signedOut;
  notice = notice_now;
  remembered = remembered_now;
  has_password = false;
  invite_code.reset();
  invites_left = 0;
  models.clear();
  default_model.reset();
  model_catalog.clear();
  image_models.reset();
  service_flags = {};
  key_expires_at.reset();
  student_root.reset();
  account_token.reset();
  terms_version.reset();
  pending_terms.reset();
  // The handle itself isn't reset, so a later sign-in can reopen the same gateway.
  if (gateway_handle) {
    gateway_handle->close();
    gateway_handle->set_archive_bearer(std::nullopt);
  }
}

// The cast copies just the base part, so the token and the pending sign-in stay behind.
EduStatus Inner::status() const { return static_cast<const EduStatus&>(*this); }

// ---- the state record ----

State::State(Config config, std::shared_ptr<support::http::Client> http) : config_(std::move(config)) {
  // On failure the client stays null for the life of the state, and account() answers
  // EDU_INTERNAL.
  auto client = edu_gateway::account::AccountClient::create(
      config_.account_origin, config_.gateway_origin, config_.user_agent, std::move(http), config_.client_options);
  if (client)
    account_client_ = std::move(*client);
  else
    support::log::warn(kLogTarget, "Edu account client is unavailable", {{"code", client.error().code}});
}

std::shared_ptr<State> State::of(const host::App& app) { return app.try_state<State>(); }

void install(host::App& app, Config config) {
  auto state = std::make_shared<State>(std::move(config), platform::http::client(app));
  const auto loaded = settings::load(app);
  {
    auto inner = state->inner();
    inner->notice = loaded.notice;
    // The last user name is offered again only after a session that ended by
    // itself (expiry, password change).
    if (loaded.notice == EduNotice::sessionExpired || loaded.notice == EduNotice::passwordChanged)
      inner->username = loaded.username;
  }
  if (!app.manage_shared(std::move(state)))
    support::log::warn(kLogTarget, "Edu session state was already installed", {});
}

support::Result<std::shared_ptr<edu_gateway::account::AccountClient>> State::account() const {
  if (!account_client_) return support::fail(std::string(codes::internal));
  return account_client_;
}

std::optional<State::Abort> State::set_restore(std::optional<Abort> abort) {
  std::lock_guard lock(restore_lock_);
  // Swaps under the lock and returns the old callback, so the caller runs it with the lock already
  // released.
  return std::exchange(restore_task_, std::move(abort));
}

EduStatus State::status() { return inner()->status(); }

runtime::Task<void> State::settle_username(host::App& app, bool keep) {
  // Stays empty when the name isn't kept, and saving it then clears the stored one. The block ends
  // the state lock before the save is awaited.
  std::optional<std::string> last;
  {
    auto inner = this->inner();
    if (keep)
      last = inner->username;
    else
      inner->username.reset();
  }
  auto saving = settings::save_last(app, std::move(last));
  co_await std::move(saving);
}

std::string keychain_service(const State& state) {
  return state.config().identifier + std::string(keychain::kServiceSuffix);
}

// ---- codes and announcements ----

std::string code(const edu_gateway::error::EduError& error) { return error.code; }

std::string internal(std::string_view failure) {
  support::log::warn(kLogTarget, "Edu sign-in could not complete", {{"error", failure}});
  return std::string(codes::internal);
}

void emit(host::App& app) {
  auto state = State::of(app);
  if (!state) return;
  // A copy, so the state lock is free again while the event goes out.
  const auto status = state->status();
  support::json::OrderedJson payload = EduSessionChanged{status};
  if (auto sent = app.emit("edu-session-changed", payload); !sent)
    support::log::warn(kLogTarget, "Edu could not announce a session change", {{"error", sent.error()}});
}

}  // namespace edu::session
