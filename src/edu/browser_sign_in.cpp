/*
 * Signs a student in through the browser: a loopback listener is bound, the browser is opened at
 * an address derived from it, and what the listener receives is exchanged for a bearer, which
 * finish takes over. While an attempt waits, its cancel signal sits in the shared State, where a
 * separate command can fire it. The list of providers on offer is loaded into the same State.
 */
#include "src/edu/browser_sign_in.hpp"

#include <algorithm>

#include "edu-gateway/src/account/oauth.hpp"
#include "edu-gateway/src/text.hpp"
#include "host/app.hpp"
#include "host/window.hpp"
#include "src/account/sign_in_browser.hpp"
#include "src/edu/session.hpp"
#include "support/log.hpp"

namespace edu::session {

namespace {

namespace oauth = edu_gateway::oauth;

support::Result<edu_gateway::account::Bearer> refused_with(const edu_gateway::error::EduError& error) {
  return support::fail(code(error));
}

// Takes the attempt's cancel signal out, leaving none.
void drop_cancel(State& state) {
  // The lock lasts only for this call, so a coroutine can await right after it without holding the
  // signal.
  auto [lock, signal] = state.oauth();
  signal->cancel.reset();
}

}  // namespace

// Both references are used across several awaits, so the caller must keep app and state alive
// until the task ends.
runtime::Task<support::Result<edu_gateway::account::Bearer>> oauth_token(host::App& app, State& state,
                                                                         EduProvider provider,
                                                                         std::optional<std::string> invite) {
  auto client = state.account();
  if (!client) co_return support::fail(client.error());
  // Bound before the browser opens: the start address is made from the listener, and the answer
  // needs somewhere to arrive.
  auto bound = co_await oauth::Loopback::bind();
  if (!bound) co_return refused_with(bound.error());
  const auto wanted = provider == EduProvider::google ? oauth::Provider::google : oauth::Provider::github;
  const std::string address = bound->start_url((*client)->account_origin(), wanted, invite).serialize();

  oauth::Cancel cancel;
  {
    // The signal shares `cancel` with the wait below, so firing it reaches the listener. It is
    // stored before the browser opens, and the block releases the lock before the next await.
    auto [lock, signal] = state.oauth();
    signal->cancel = std::make_shared<std::function<void()>>([cancel] { cancel.cancel(); });
  }
  auto shared = app.shared_from_this();
  std::optional<support::Status> opened;
  try {
    // The job owns a shared pointer to the application and a copy of the address, so it does not
    // depend on this frame.
    auto job = runtime::blocking([shared, address] { return sign_in_browser::open(*shared, address); });
    opened.emplace(co_await std::move(job));
  } catch (const std::exception&) {
    opened.reset();  // the worker ended without an answer
  }
  // An empty `opened` means the job threw, a failed status that the browser did not open; both end
  // the attempt alike and must take the signal out first.
  if (!opened || !*opened) {
    drop_cancel(state);
    support::log::warn(kEduLogTarget, "Edu could not open the browser for a provider sign-in");
    co_return support::fail("EDU_OAUTH_FAILED");
  }

  // The listener's own limit is a backstop; the session's clock decides.
  auto wait = oauth::Loopback::wait(std::move(*bound), cancel, kBrowserSignInWait + std::chrono::seconds{5});
  // Two layers come back: an empty outer value is the time-out, an inner error the listener's own
  // refusal. The signal is dropped before either is looked at, so a cancel during the later
  // exchange finds nothing to fire.
  auto waited = co_await runtime::with_timeout(state.config().clock, kBrowserSignInWait, std::move(wait));
  drop_cancel(state);
  if (!waited) co_return support::fail("EDU_OAUTH_TIMEOUT");
  if (!*waited) co_return refused_with(waited->error());
  auto token = co_await (*client)->exchange(**waited);
  if (!token) co_return refused_with(token.error());
  co_return std::move(*token);
}

support::Status cancel_oauth(host::App& app) {
  auto state = State::of(app);
  if (!state) return support::fail(std::string(codes::unavailable));
  std::shared_ptr<std::function<void()>> fire;
  {
    auto [lock, signal] = state->oauth();
    fire = signal->cancel;
    // Fired under the lock, so drop_cancel cannot run in between; the signal must not take that
    // lock itself. With no attempt waiting, the call still succeeds.
    if (fire) (*fire)();
  }
  return support::ok();
}

runtime::Task<void> load_providers(host::App& app, std::shared_ptr<edu_gateway::account::AccountClient> client,
                                   std::shared_ptr<State> state) {
  auto offered = co_await client->providers();
  // An empty answer leaves the earlier list in place and emits nothing.
  if (offered.empty()) co_return;
  std::vector<EduProvider> list;
  for (const auto p : offered) {
    const auto provider = p == oauth::Provider::google ? EduProvider::google : EduProvider::github;
    // For example, google, github, google becomes google, github, in the order first offered.
    if (std::ranges::find(list, provider) == list.end()) list.push_back(provider);  // each once
  }
  state->inner()->providers = std::move(list);
  emit(app);
}

runtime::Task<support::Status> oauth_attempt(host::App& app, State& state, EduProvider provider, bool remember,
                                             std::optional<std::string> invite) {
  auto getting = oauth_token(app, state, provider, std::move(invite));
  auto token = co_await std::move(getting);
  if (!token) co_return support::fail(token.error());
  // No user name is expected of a browser sign-in, and none waits with the terms.
  auto finishing = finish(app, state, std::make_shared<const Bearer>(std::move(*token)), std::nullopt, remember);
  co_return co_await std::move(finishing);
}

runtime::Task<support::Status> edu_sign_in_oauth(::commands::CallingWebview webview, EduOAuthInput input) {
  auto app = webview->app();
  if (!app || !State::of(*app)) co_return support::fail(std::string(codes::unavailable));
  std::optional<std::string> invite;
  if (input.invite) {
    if (const auto trimmed = edu_gateway::text::trim(*input.invite); trimmed && !trimmed->empty()) {
      // Checked before signing_in, so a refused invitation starts no attempt and opens no browser.
      auto normal = edu_gateway::account::invite_code(*trimmed);
      if (!normal) co_return support::fail(code(normal.error()));
      invite = std::move(*normal);
    }
  }
  // The lambda hands on a copy of the invitation and keeps its own, so it owns all it needs once
  // the input is gone.
  auto signing = signing_in(*app, [provider = input.provider, remember = input.remember,
                                   invite = std::move(invite)](host::App& a, State& s) {
    return oauth_attempt(a, s, provider, remember, invite);
  });
  co_return co_await std::move(signing);
}

support::Status edu_cancel_oauth(::commands::CallingWebview webview) {
  auto app = webview->app();
  if (!app) return support::fail(std::string(codes::unavailable));
  return cancel_oauth(*app);
}

}  // namespace edu::session
