#include "src/edu/account_commands.hpp"

#include "edu-gateway/src/account.hpp"
#include "edu-gateway/src/text.hpp"
#include "host/app.hpp"
#include "host/window.hpp"
#include "src/edu/commands.hpp"
#include "src/edu/session.hpp"
#include "support/log.hpp"

namespace edu::session {

namespace {

namespace account = edu_gateway::account;
using edu::commands::Mode;

constexpr std::string_view kTarget = "ridavavoviz_lib::edu";

// A text the student may leave out: trimmed; none when empty.
std::optional<std::string> given(const std::optional<std::string>& text) {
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

support::Result<Reached> reach(const ::commands::CallingWebview& webview) {
  auto app = webview->app();
  auto state = app ? State::of(*app) : nullptr;
  if (!state) return support::fail(std::string(codes::unavailable));
  auto client = TRY(state->account());
  return Reached{std::move(state), std::move(client)};
}

// The signed-in student's account token, taken under the state lock.
support::Result<SharedBearer> signed_in_token(State& state) {
  auto inner = state.inner();
  if (inner->phase != EduPhase::signedIn || !inner->account_token)
    return support::fail(std::string(codes::signed_out));
  return inner->account_token;
}

}  // namespace

runtime::Task<support::Status> edu_send_email_code(::commands::CallingWebview webview, EduEmailCodeInput input) {
  if (auto allowed = edu::commands::check(*webview, Mode::sign_in); !allowed) co_return allowed;
  auto email = account::email(input.email);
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
  if (auto allowed = edu::commands::check(*webview, Mode::sign_in); !allowed) co_return allowed;
  auto email = account::email(input.email);
  if (!email) co_return support::fail(code(email.error()));
  account::RequestAccess body{std::move(*email), given(input.name), given(input.affiliation), given(input.field),
                              given(input.source)};
  auto reached = reach(webview);
  if (!reached) co_return support::fail(reached.error());
  auto sent = co_await reached->client->request_access(std::move(body));
  if (!sent) co_return support::fail(code(sent.error()));
  co_return support::ok();
}

runtime::Task<support::Result<EduInviteGraph>> edu_invites(::commands::CallingWebview webview) {
  if (auto allowed = edu::commands::check(*webview, Mode::main); !allowed) co_return support::fail(allowed.error());
  auto reached = reach(webview);
  if (!reached) co_return support::fail(reached.error());
  auto token = signed_in_token(*reached->state);
  if (!token) co_return support::fail(token.error());
  auto graph = co_await reached->client->invites(**token);
  if (!graph) co_return support::fail(code(graph.error()));
  const auto person = [](account::InvitePerson p) {
    return EduInvitePerson{std::move(p.username), std::move(p.email), std::move(p.joined_at), p.disabled};
  };
  EduInviteGraph out;
  if (graph->invited_by) out.invited_by = person(std::move(*graph->invited_by));
  for (auto& p : graph->invited) out.invited.push_back(person(std::move(p)));
  co_return out;
}

runtime::Task<support::Status> edu_set_password(::commands::CallingWebview webview, EduSetPasswordInput input) {
  if (auto allowed = edu::commands::check(*webview, Mode::main); !allowed) co_return allowed;
  auto app = webview->app();
  auto reached = reach(webview);
  if (!reached) co_return support::fail(reached.error());
  auto token = signed_in_token(*reached->state);
  if (!token) co_return support::fail(token.error());
  if (auto rule = account::new_password(input.password.expose()); !rule) co_return support::fail(code(rule.error()));
  auto set = co_await reached->client->set_password(**token, input.password);
  if (!set) co_return support::fail(code(set.error()));
  reached->state->inner()->has_password = true;
  emit(*app);
  co_return support::ok();
}

}  // namespace edu::session
