/*
 * Runs the account requests as coroutines that check the typed input, find the application's State
 * and its account client, send the request and turn a gateway error into a code string for the
 * caller. Commands that act for a signed-in student also need the bearer held by the state, and
 * stop before the request when it cannot be had. Two commands go on after their request succeeds:
 * registration may start a sign-in, and a password change ends the session under the operation it
 * claimed at its start.
 */
#include "src/edu/account_commands.hpp"

#include "edu-gateway/src/account/account.hpp"
#include "edu-gateway/src/text.hpp"
#include "host/app.hpp"
#include "host/window.hpp"
#include "src/edu/session.hpp"
#include "support/log.hpp"

namespace edu::session {

namespace {

namespace account = edu_gateway::account;

// The longest a password change waits for the sign-out of a newly issued token. Past it the
// session is ended all the same, so a silent service cannot hold the student there.
constexpr auto kIssuedSignOutLimit = std::chrono::seconds{5};

// A text the student may leave out: trimmed; none when empty.
std::optional<std::string> given(const std::optional<std::string>& text) {
  // Absent and blank input give the same result: "  " becomes none, while " Ada " becomes "Ada".
  if (!text) return std::nullopt;
  const auto trimmed = edu_gateway::text::trim(*text);
  if (!trimmed || trimmed->empty()) return std::nullopt;
  return std::string(*trimmed);
}

// The installed state and its account client.
struct Reached {
  std::shared_ptr<State> state;
  std::shared_ptr<account::AccountClient> client;
};

// Fails as unavailable when the webview has no application or the application no State; TRY passes
// on a failure to get the client. The caller keeps the returned shared pointers in its coroutine
// frame, so state and client outlive the awaits that follow.
support::Result<Reached> reach(const ::commands::CallingWebview& webview) {
  auto app = webview->app();
  auto state = app ? State::of(*app) : nullptr;
  if (!state) return support::fail(std::string(codes::unavailable));
  auto client = TRY(state->account());
  return Reached{std::move(state), std::move(client)};
}

}  // namespace

runtime::Task<support::Status> edu_send_email_code(::commands::CallingWebview webview, EduEmailCodeInput input) {
  auto email = account::email(input.email);
  // Checked before the state is looked up, so a malformed address is reported as such even when no
  // state is installed.
  if (!email) co_return support::fail(code(email.error()));
  // An invitation the rules refuse is sent as none, as when nobody typed one.
  std::optional<std::string> invite;
  if (input.invite_code)
    if (auto normal = account::invite_code(*input.invite_code)) invite = std::move(*normal);
  auto reached = reach(webview);
  if (!reached) co_return support::fail(reached.error());
  auto sent = co_await reached->client->send_email_code(std::move(*email), std::move(invite));
  if (!sent) co_return support::fail(code(sent.error()));
  co_return support::ok();
}

runtime::Task<support::Status> edu_request_access(::commands::CallingWebview webview, EduRequestAccessInput input) {
  auto email = account::email(input.email);
  if (!email) co_return support::fail(code(email.error()));
  // Blank optional fields are sent as absent, not as empty strings. Of the fields, only the e-mail
  // can stop the request here.
  account::RequestAccess body{std::move(*email), given(input.name), given(input.affiliation), given(input.field),
                              given(input.source)};
  auto reached = reach(webview);
  if (!reached) co_return support::fail(reached.error());
  auto sent = co_await reached->client->request_access(std::move(body));
  if (!sent) co_return support::fail(code(sent.error()));
  co_return support::ok();
}

runtime::Task<support::Result<EduInviteGraph>> edu_invites(::commands::CallingWebview webview) {
  auto reached = reach(webview);
  if (!reached) co_return support::fail(reached.error());
  auto token = signed_in_bearer(*reached->state);
  if (!token) co_return support::fail(token.error());
  // The first star opens the Result, the second the handle inside it. The token stays in this
  // frame until the request has answered.
  auto graph = co_await reached->client->invites(**token);
  if (!graph) co_return support::fail(code(graph.error()));
  // Takes the person by value so that the strings can be moved out of the answer, which is not
  // read again afterwards.
  const auto person = [](account::InvitePerson p) {
    return EduInvitePerson{std::move(p.username), std::move(p.email), std::move(p.joined_at), p.disabled};
  };
  EduInviteGraph out;
  if (graph->invited_by) out.invited_by = person(std::move(*graph->invited_by));
  for (auto& p : graph->invited) out.invited.push_back(person(std::move(p)));
  co_return out;
}

runtime::Task<support::Status> edu_set_password(::commands::CallingWebview webview, EduSetPasswordInput input) {
  auto app = webview->app();
  auto reached = reach(webview);
  if (!reached) co_return support::fail(reached.error());
  auto token = signed_in_bearer(*reached->state);
  if (!token) co_return support::fail(token.error());
  // The session is checked before the password rule, so a caller without a bearer hears about the
  // session first.
  if (auto rule = account::new_password(input.password.expose()); !rule) co_return support::fail(code(rule.error()));
  auto set = co_await reached->client->set_password(**token, input.password);
  if (!set) co_return support::fail(code(set.error()));
  // Set only once the service has accepted the password, and before emit, so a refusal leaves the
  // state unchanged and sends no update.
  reached->state->inner()->has_password = true;
  emit(*app);
  co_return support::ok();
}

runtime::Task<support::Result<EduRegistered>> edu_sign_up(::commands::CallingWebview webview, EduSignUpInput input) {
  std::optional<std::string> invite;
  // A blank code counts as no invitation. One that the rules refuse ends the registration here,
  // unlike in edu_send_email_code, which drops it and goes on.
  if (const auto trimmed = edu_gateway::text::trim(input.invite_code); trimmed && !trimmed->empty()) {
    auto normal = account::invite_code(*trimmed);
    if (!normal) co_return support::fail(code(normal.error()));
    invite = std::move(*normal);
  }
  auto email = account::email(input.email);
  if (!email) co_return support::fail(code(email.error()));
  auto email_code = account::email_code(input.email_code.expose());
  if (!email_code) co_return support::fail(code(email_code.error()));
  if (auto rule = account::new_password(input.password.expose()); !rule) co_return support::fail(code(rule.error()));
  auto reached = reach(webview);
  if (!reached) co_return support::fail(reached.error());
  auto app = webview->app();

  // The password is copied, not moved, because the sign-in below reads input.password again.
  account::SignUp request{*email,
                          support::Secret(*email_code),
                          support::Secret(std::string(input.password.expose())),
                          invite,
                          input.remember,
                          given(input.name),
                          given(input.affiliation),
                          given(input.field),
                          given(input.source)};
  auto registering = reached->client->sign_up(request);
  auto registered = co_await std::move(registering);
  if (!registered) co_return support::fail(code(registered.error()));
  // An invited account always waits for an administrator's review.
  if (invite && !registered->pending_review) co_return support::fail("EDU_INVALID_RESPONSE");

  EduRegistered out{registered->email, registered->domain_listed, registered->pending_review, false};
  // With an invitation the check above has already required a pending review, so only a
  // registration without one can reach this sign-in.
  if (!registered->pending_review) {
    EduSignInInput sign_in{registered->email, support::Secret(std::string(input.password.expose())), input.remember};
    // The lambda is mutable because it moves the credentials into attempt; it can therefore serve
    // one call only.
    auto signing = signing_in(*app, [sign_in = std::move(sign_in)](host::App& a, State& s) mutable {
      return attempt(a, s, std::move(sign_in));
    });
    auto signed_in = co_await std::move(signing);
    // The account exists by now, so a failed sign-in is logged and the command still succeeds,
    // with signed_in left false.
    if (signed_in)
      out.signed_in = true;
    else
      support::log::warn(kEduLogTarget, "Edu could not sign in the account it just registered",
                         {{"error", signed_in.error()}});
  }
  co_return out;
}

runtime::Task<support::Status> edu_change_password(::commands::CallingWebview webview, EduChangePasswordInput input) {
  auto app = webview->app();
  auto state = app ? State::of(*app) : nullptr;
  if (!state) co_return support::fail(std::string(codes::unavailable));
  // Claimed before anything else and held across the request, then handed to end, so the operation
  // is not given up between the change and the end of the session. When it cannot be claimed, the
  // command answers busy and sends nothing.
  auto hold = try_operation(*state);
  if (!hold) co_return support::fail(std::string(codes::busy));
  auto token = signed_in_bearer(*state);
  if (!token) co_return support::fail(token.error());
  auto client = state->account();
  if (!client) co_return support::fail(client.error());
  // The two passwords go through different rules. When both would fail, the current one is
  // reported.
  if (auto rule = account::password(input.current_password.expose()); !rule)
    co_return support::fail(code(rule.error()));
  if (auto rule = account::new_password(input.new_password.expose()); !rule)
    co_return support::fail(code(rule.error()));

  auto changing = (*client)->change_password(**token, input.current_password, input.new_password);
  auto changed = co_await std::move(changing);
  if (!changed) co_return support::fail(code(changed.error()));
  // A token the service issued to this device with the change is given up at once.
  if (*changed) {
    // The result is dropped on purpose: neither an error nor the time-out may keep the session
    // from ending, since the password has already changed.
    auto signing_out = (*client)->sign_out(**changed);
    (void)co_await runtime::with_timeout(state->config().clock, kIssuedSignOutLimit, std::move(signing_out));
  }
  // From here on an error is end's own and does not mean that the new password was refused.
  auto ending = end(*app, *state, std::move(*hold), EndReason::password_change);
  co_return co_await std::move(ending);
}

}  // namespace edu::session
