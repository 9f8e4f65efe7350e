#include "src/edu/commands.hpp"

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/config/acl.hpp"
#include "src/config/context.hpp"

namespace edu::commands {

namespace {

bool sign_in_window(std::string_view label) { return label == "license"; }
bool main_window(std::string_view label) { return label == "main" || (label.size() >= 5 && label.starts_with("main-")); }

// The application's own pages: the embedded front end, and the development
// server in a development build only.
bool own_page(std::string_view url) {
  const auto& source = context::generated_source();
  const acl::LocalRule rule{std::string(context::asset_scheme), std::string(context::asset_host),
                            source.development ? std::string(source.dev_url) : context::asset_origin()};
  return acl::is_local(rule, url);
}

}  // namespace

support::Status check(const host::Webview& webview, Mode mode) {
  const auto refused = support::fail(std::string(session::codes::unavailable));
  const auto window = webview.window();
  if (!window || window->label() != webview.label()) return refused;
  const auto& label = webview.label();
  const bool admitted = (mode != Mode::main && sign_in_window(label)) || (mode != Mode::sign_in && main_window(label));
  if (!admitted || !own_page(webview.url())) return refused;
  return support::ok();
}

support::Result<std::shared_ptr<session::State>> admitted(const ::commands::CallingWebview& webview, Mode mode) {
  TRY_STATUS(check(*webview, mode));
  auto app = webview->app();
  auto state = app ? session::State::of(*app) : nullptr;
  if (!state) return support::fail(std::string(session::codes::unavailable));
  return state;
}

support::Result<session::EduStatus> edu_status(::commands::CallingWebview webview) {
  auto state = TRY(admitted(webview, Mode::either));
  return state->status();
}

namespace {

// The caller's application once the guard admitted it.
support::Result<std::shared_ptr<host::App>> admitted_app(const ::commands::CallingWebview& webview, Mode mode) {
  TRY_STATUS(check(*webview, mode));
  auto app = webview->app();
  if (!app || !session::State::of(*app)) return support::fail(std::string(session::codes::unavailable));
  return app;
}

}  // namespace

runtime::Task<support::Status> edu_sign_in(::commands::CallingWebview webview, session::EduSignInInput input) {
  auto app = admitted_app(webview, Mode::sign_in);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::sign_in(**app, std::move(input));
  co_return co_await std::move(work);
}

runtime::Task<support::Status> edu_accept_terms(::commands::CallingWebview webview, std::string version) {
  auto app = admitted_app(webview, Mode::sign_in);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::accept_terms(**app, std::move(version));
  co_return co_await std::move(work);
}

runtime::Task<support::Status> edu_decline_terms(::commands::CallingWebview webview) {
  auto app = admitted_app(webview, Mode::sign_in);
  if (!app) co_return std::unexpected(std::move(app).error());
  co_return session::decline_terms(**app);
}

runtime::Task<support::Status> edu_resume(::commands::CallingWebview webview) {
  auto app = admitted_app(webview, Mode::sign_in);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::resume(**app);
  co_return co_await std::move(work);
}

runtime::Task<support::Status> edu_forget_session(::commands::CallingWebview webview) {
  auto app = admitted_app(webview, Mode::sign_in);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::forget(**app);
  co_return co_await std::move(work);
}

runtime::Task<support::Status> edu_sign_out(::commands::CallingWebview webview) {
  auto app = admitted_app(webview, Mode::either);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::sign_out(**app);
  co_return co_await std::move(work);
}

}  // namespace edu::commands
