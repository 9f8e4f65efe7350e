// The student's model gateway: starting it with the session's settings,
// reusing a held one for a new credential, receiving its events and renewing
// its credential.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "edu-gateway/src/proxy/environment_proxy.hpp"
#include "host/app.hpp"
#include "platform/http/http.hpp"
#include "src/edu/session.hpp"
#include "support/log.hpp"

namespace edu::session {

namespace {


// The destinations of the gateway's system-proxy route: the coding plan's
// API and its sign-in host.
edu_gateway::system_proxy::Destinations route_destinations() { return {"chatgpt.com", "auth.openai.com"}; }

runtime::Task<void> handle(host::App& app, State& state, edu_gateway::proxy::ProxyEvent event) {
  if (auto* renewed = std::get_if<edu_gateway::proxy::Refreshed>(&event)) {
    state.inner()->key_expires_at = rfc3339(renewed->expires_at);
    emit(app);
  } else if (auto* failed = std::get_if<edu_gateway::proxy::RefreshFailed>(&event)) {
    support::log::warn(kLogTarget, "Edu could not renew the gateway key", {{"code", code(failed->error)}});
  } else if (auto* ended = std::get_if<edu_gateway::proxy::Expired>(&event)) {
    {
      auto inner = state.inner();
      // An expiry of a credential that has since been replaced.
      if (inner->gateway_handle && inner->gateway_handle->epoch() != ended->epoch) co_return;
    }
    // Copied to a local so that the inner state is released before expired() is awaited, which has
    // to change that same state.
    const bool signed_in = state.inner()->phase == EduPhase::signedIn;
    if (signed_in) {
      auto ending = expired(app, state, EduNotice::sessionExpired);
      co_await std::move(ending);
    } else {
      emit(app);
    }
  }
}

// Takes the events queued so far, in order, one drain at a time.
runtime::Task<void> drain(std::weak_ptr<host::App> weak_app, std::weak_ptr<edu_gateway::proxy::EventReceiver> weak,
                          std::shared_ptr<runtime::Mutex> order) {
  // Each queued event spawns a drain, and handling one can suspend. The mutex keeps a second drain
  // from overtaking the first; when its turn comes it may find the queue empty and simply end.
  auto locking = order->lock();
  auto turn = co_await std::move(locking);
  // Locked only after the turn is gained, so a waiting drain does not keep the application or an
  // abandoned receiver alive.
  auto app = weak_app.lock();
  auto receiver = weak.lock();
  if (!app || !receiver) co_return;
  auto state = State::of(*app);
  if (!state) co_return;
  while (auto event = receiver->try_receive()) {
    auto handling = handle(*app, *state, std::move(*event));
    co_await std::move(handling);
  }
}

}  // namespace

std::string rfc3339(edu_gateway::credential::Instant instant) {
  // Rounds down, not toward zero, so that the fraction is not negative even for an instant before
  // 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const auto nanos = (instant - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (nanos != 0) {
    // Padding to nine digits relies on Instant counting nanoseconds. Groups of three zeros are
    // then cut from the end: 250000000 becomes ".250" and 1000 becomes ".000001", while 1500 keeps
    // all nine digits as ".000001500".
    auto fraction = fmt::format("{:09d}", nanos);
    while (fraction.size() > 3 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
    text += "." + fraction;
  }
  return text + "+00:00";
}

// Works in a spawned task and reports through done, which each return path calls once. The weak
// pointer lets the application close before the task starts; the answer is then an internal error.
void Refresher::refresh(std::function<void(edu_gateway::proxy::RefreshResult)> done) {
  runtime::spawn(
      [weak = app_, done = std::move(done)]() -> runtime::Task<void> {
        using edu_gateway::error::EduError;
        auto refuse = [&](std::string_view text) { done(std::unexpected(EduError::make(text))); };
        auto app = weak.lock();
        auto state = app ? State::of(*app) : nullptr;
        if (!state) co_return refuse(codes::internal);
        SharedBearer token;
        std::optional<std::string> username;
        {
          // Token and name are copied out together, so they belong to one sign-in and the request
          // below runs without holding the state.
          auto inner = state->inner();
          token = inner->account_token;
          username = inner->username;
        }
        if (!token || !username) co_return refuse(codes::signed_out);
        auto client = state->account_client();
        if (!client) co_return refuse(codes::internal);
        auto work = client->credential(*token, username);
        auto issued = co_await std::move(work);
        if (!issued) {
          const auto& error = issued.error();
          std::optional<EduNotice> ended;
          if (error.is("EDU_ACCOUNT_DISABLED") || error.is("EDU_NOT_ALLOWED"))
            ended = EduNotice::accountDisabled;
          else if (error.is(codes::signed_out))
            ended = EduNotice::sessionExpired;
          // Only a disabled or disallowed account, or a signed-out token, ends the session. Other
          // errors, such as a failed connection, go to done alone and the student stays signed in.
          // The ending is awaited first, so the session is already over when done hears of the
          // failure.
          if (ended) {
            auto ending = expired(*app, *state, *ended);
            co_await std::move(ending);
          }
          co_return done(std::move(issued));
        }
        {
          auto inner = state->inner();
          // The student may have signed out while the request ran; the invite fields must not be
          // filled in again then.
          if (inner->phase == EduPhase::signedIn) {
            inner->invite_code = issued->user.invite_code;
            inner->invites_left = issued->user.invites_left;
          }
        }
        emit(*app);
        done(std::move(issued));
      },
      "edu-refresh");
}

support::Result<edu_gateway::proxy::Proxy> start_proxy(host::App& app, State& state,
                                                       edu_gateway::credential::Credential credential) {
  const auto& settings = state.config();
  edu_gateway::proxy::ProxyConfig config;
  config.gateway = settings.gateway_origin;
  config.user_agent = settings.user_agent;
  config.archive_origin = settings.account_origin;
  config.image_origin = settings.account_origin;
  config.latex_origin = settings.account_origin;
  config.citation_origin = settings.account_origin;
  config.upstream_limit = std::chrono::seconds{600};
  config.body_time_limit = std::chrono::seconds{120};
  // The shifts scale by 1,048,576 or 1,024: 64ull << 20 is 67,108,864, and 256ull << 10 is
  // 262,144.
  config.body_limit = 64ull << 20;
  config.archive_body_limit = 512ull << 20;
  config.latex_body_limit = 48ull << 20;
  config.citation_body_limit = 256ull << 10;
  config.resolver = std::make_shared<edu_gateway::environment_proxy::SystemResolver>(route_destinations());
  config.client = platform::http::client(app);
  config.extra_ca_file = settings.client_options.extra_ca_file;
  config.clock = settings.clock;

  auto [sender, receiver] = edu_gateway::proxy::event_channel();
  auto refresher = std::make_shared<Refresher>(app.weak_from_this());
  auto started = edu_gateway::proxy::Proxy::start(runtime::executor(), std::move(config), std::move(credential),
                                                  refresher, sender);
  if (!started) return support::fail(started.error().message);

  // The receiver of this gateway's events; it lives as long as the session
  // keeps it, and each event queued wakes a drain on the runtime.
  auto events = std::make_shared<edu_gateway::proxy::EventReceiver>(std::move(receiver));
  auto order = std::make_shared<runtime::Mutex>();
  // The callback is stored in the receiver, so a strong pointer to it here would make a cycle that
  // is never freed.
  events->on_event([weak_app = app.weak_from_this(), weak = std::weak_ptr(events), order] {
    runtime::spawn(drain(weak_app, weak, order), "edu-gateway-events");
  });
  {
    auto inner = state.inner();
    // Replacing the receiver drops the session's hold on the previous one; drains still waiting
    // for that one then fail to lock it and end.
    state.gateway_events = std::move(events);
  }
  return std::move(*started);
}

support::Status install_gateway(host::App& app, State& state, edu_gateway::credential::Credential credential,
                                const SharedBearer& token) {
  {
    auto inner = state.inner();
    if (inner->gateway_handle) {
      // The same gateway, port and key for every completion of this run.
      inner->gateway_handle->replace_credential(std::move(credential));
      inner->gateway_handle->set_archive_bearer(support::Secret(token->expose()));
      return support::ok();
    }
  }
  // Called with the inner state released, because start_proxy takes it to store the receiver.
  auto started = start_proxy(app, state, std::move(credential));
  if (!started) return support::fail(std::move(started).error());
  // The bearer is set before the gateway is placed in the session, so nobody reaching it through
  // the state finds it without one.
  started->set_archive_bearer(support::Secret(token->expose()));
  auto inner = state.inner();
  inner->gateway_handle.reset();
  inner->gateway_handle.emplace(std::move(*started));
  return support::ok();
}

}  // namespace edu::session
