/*
 * Passes calls from the page on to the education session. Each entry point first resolves the
 * caller's application and checks that a session is installed on it, then hands over to the
 * session function that does the work and returns its result. The status is read directly from the
 * session state, while the other calls go through the application. No state is kept here.
 */
#include "src/edu/commands.hpp"

#include "host/app.hpp"

namespace edu::commands {

support::Result<std::shared_ptr<session::State>> installed(const ::commands::CallingWebview& webview) {
  auto app = webview->app();
  auto state = app ? session::State::of(*app) : nullptr;
  if (!state) return support::fail(std::string(session::codes::unavailable));
  return state;
}

support::Result<session::EduStatus> edu_status(::commands::CallingWebview webview) {
  auto state = TRY(installed(webview));
  return state->status();
}

namespace {

// The caller's application, while the session is installed.
support::Result<std::shared_ptr<host::App>> session_app(const ::commands::CallingWebview& webview) {
  // Yields the application instead of the state, as the session functions take an App and look up
  // what they need.
  auto app = webview->app();
  if (!app || !session::State::of(*app)) return support::fail(std::string(session::codes::unavailable));
  return app;
}

}  // namespace

runtime::Task<support::Status> edu_sign_in(::commands::CallingWebview webview, session::EduSignInInput input) {
  auto app = session_app(webview);
  if (!app) co_return std::unexpected(std::move(app).error());
  // The shared pointer in app lives in this coroutine's frame, so the App reference given to the
  // task stays valid until the await ends.
  auto work = session::sign_in(**app, std::move(input));
  co_return co_await std::move(work);
}

runtime::Task<support::Status> edu_accept_terms(::commands::CallingWebview webview, std::string version) {
  auto app = session_app(webview);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::accept_terms(**app, std::move(version));
  co_return co_await std::move(work);
}

runtime::Task<support::Status> edu_decline_terms(::commands::CallingWebview webview) {
  auto app = session_app(webview);
  if (!app) co_return std::unexpected(std::move(app).error());
  // Declining has nothing to await; the coroutine form only fits the row's async mode.
  co_return session::decline_terms(**app);
}

runtime::Task<support::Status> edu_resume(::commands::CallingWebview webview) {
  auto app = session_app(webview);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::resume(**app);
  co_return co_await std::move(work);
}

runtime::Task<support::Status> edu_forget_session(::commands::CallingWebview webview) {
  auto app = session_app(webview);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::forget(**app);
  co_return co_await std::move(work);
}

runtime::Task<support::Status> edu_sign_out(::commands::CallingWebview webview) {
  auto app = session_app(webview);
  if (!app) co_return std::unexpected(std::move(app).error());
  auto work = session::sign_out(**app);
  co_return co_await std::move(work);
}

}  // namespace edu::commands
