/*
 * Delivers one pause or resume decision to the owned local service and accepts it only on a
 * matching acknowledgement. `request` goes through fixed steps: wait for readiness, note the
 * running child, post the decision, judge the reply, then check that the child is still the same
 * one. The service's state is reached only through the registered `ServiceView`, and nothing is
 * kept here between calls. An application without that state has nothing to tell, so `request`
 * succeeds at once.
 */
#include "src/computer/control/computer_broker.hpp"

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "platform/http/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/net/http_client.hpp"
#include "support/net/loopback_service.hpp"

namespace computer_broker {

namespace {

using support::fail;


// How one exchange with the service ended, before its reply is judged.
struct Exchanged {
  int status = 0;
  // Stays an empty string when the status is outside 200 to 299, because the body is then not
  // read.
  support::Result<std::string> body;
};

// The POST and the read of its answer; an error when no answer came. The
// time limit of the exchange is the caller's; the client's own limit (real
// time) only backs it up.
runtime::Task<support::Result<Exchanged>> exchange(std::shared_ptr<support::http::Client> client,
                                                   support::http::Request request) {
  // Taken before the connection is opened, so that opening and reading share one limit of 5 s
  // instead of getting 5 s each.
  const auto deadline = std::chrono::steady_clock::now() + kRequestLimit;
  auto open = client->open(std::move(request), kRequestLimit);
  auto opened = co_await std::move(open);
  if (!opened) co_return fail(std::string(kNotConfirmed));
  auto& stream = **opened;
  Exchanged out{stream.head().status, std::string()};
  if (out.status < 200 || out.status > 299) co_return out;
  auto read = support::loopback::read_reply(stream, kReplyLimit, deadline);
  auto body = co_await std::move(read);
  if (body)
    out.body = std::move(*body);
  else if (body.error().kind == support::http::ErrorKind::too_large)
    out.body = fail(std::string(kTooLarge));
  else
    out.body = fail(std::string(kIncomplete));
  co_return out;
}

// The service state's child, checked again after the exchange: still the one
// the exchange was sent to, and still running.
support::Status same_service(host::App& app, const OwnedService& before) {
  auto now = owned_service(app);
  if (!now) return fail(std::string(kCannotCheck));
  // An acknowledgement from a child that has since exited or been replaced says nothing about the
  // service running now.
  if (!*now || !(*now)->same_process(before) || (*now)->has_exited()) return fail(std::string(kChanged));
  return support::ok();
}

}  // namespace

bool OwnedService::same_process(const OwnedService& other) const {
  // A missing handle on either side counts as different, so two empty ones are not the same start.
  return held_ && other.held_ && held_->same_process(*other.held_);
}

bool OwnedService::has_exited() const { return !held_ || held_->has_exited(); }

std::optional<runtime::Task<Readiness>> readiness(host::App& app) {
  auto view = app.try_state<ServiceView>();
  // A view registered without this function counts like no view at all.
  if (!view || !view->readiness) return std::nullopt;
  return view->readiness(app);
}

support::Result<std::optional<OwnedService>> owned_service(host::App& app) {
  auto view = app.try_state<ServiceView>();
  if (!view || !view->owned_service) return std::optional<OwnedService>();
  return view->owned_service(app);
}

support::Result<std::string> endpoint(std::string_view url) {
  return support::loopback::endpoint(url, kEndpointPath, {kInvalidService, kNotLoopback, kInvalidEndpoint});
}

support::Result<Reply> parse_reply(std::string_view body) {
  const auto invalid = [] { return fail(std::string(kInvalid)); };
  if (body.size() > kReplyLimit) return fail(std::string(kTooLarge));
  auto parsed = support::json::parse_strict(body, {kReplyLimit, 64});
  if (!parsed || !parsed->is_object()) return invalid();
  const auto& j = *parsed;
  const auto paused = j.find("paused");
  const auto epoch = j.find("epoch");
  const auto cancelled = j.find("cancelled");
  // The unsigned test turns down negative numbers and fractions. The range test has to come before
  // the narrowing cast below, where 4294967296 would become 0.
  if (paused == j.end() || !paused->is_boolean() || epoch == j.end() || !epoch->is_number_unsigned() ||
      cancelled == j.end() || !cancelled->is_number_unsigned() || cancelled->get<std::uint64_t>() > UINT32_MAX)
    return invalid();
  return Reply{paused->get<bool>(), epoch->get<std::uint64_t>(),
               static_cast<std::uint32_t>(cancelled->get<std::uint64_t>())};
}

bool matches(const Reply& reply, bool paused, std::uint64_t epoch) {
  // Without this bound an absurdly large epoch would pass as newer than the decision.
  if (reply.epoch > kMostEpoch) return false;
  // For a decision at epoch 7, a reply at 7 must agree on `paused`, one at 8 passes either way and
  // one at 6 fails.
  return reply.epoch > epoch || (reply.epoch == epoch && reply.paused == paused);
}

runtime::Task<support::Status> request(std::shared_ptr<host::App> app, bool paused, std::uint64_t epoch) {
  auto waiting = readiness(*app);
  if (!waiting) co_return support::ok();
  const auto clock = platform::clock_of(*app);

  auto wait = runtime::with_timeout(clock, kReadyLimit, std::move(*waiting));
  auto waited = co_await std::move(wait);
  // Three layers are peeled in turn: the time limit, a readiness that will never come, and a start
  // that failed.
  if (!waited) co_return fail(std::string(kStillStarting));
  if (!*waited) co_return fail(std::string(kUnavailable));
  if (!**waited) co_return fail(std::string(kDidNotStart));
  // Holds the password until the coroutine ends, on every path; its Secret
  // wipes it then.
  const ServiceReady ready = std::move(***waited);
  if (!ready.is_sidecar) co_return support::ok();

  auto child = owned_service(*app);
  if (!child) co_return fail(std::string(kCannotCheck));
  if (!*child || (*child)->has_exited()) co_return fail(std::string(kNotRunning));
  // Noted before the POST, as the last step compares the child running then with this one.
  const OwnedService sent_to = **child;

  // Only the user name has a default; without a password no request goes out.
  if (!ready.password) co_return fail(std::string(kNoAuthentication));
  const std::string username = ready.username.value_or(std::string(kDefaultUsername));

  auto client = platform::http::client(*app);
  if (!client) co_return fail(std::string(kCannotPrepare));
  auto url = endpoint(ready.url);
  if (!url) co_return fail(url.error());

  support::json::OrderedJson body;
  body["epoch"] = epoch;
  body["paused"] = paused;
  auto post = support::loopback::json_post(*url, username, *ready.password, body.dump(),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit),
                                           kReplyLimit);

  auto send = runtime::with_timeout(clock, kRequestLimit, exchange(client, std::move(post)));
  auto sent = co_await std::move(send);
  if (!sent) co_return fail(std::string(kNotConfirmed));
  if (!*sent) co_return fail((*sent).error());
  const auto& answer = **sent;
  support::log::debug(kLogTarget, "computer control sent", {{"epoch", epoch}, {"paused", paused}, {"status", answer.status}});
  // Judged before the body, which is empty for a refusal and would otherwise be reported as an
  // invalid acknowledgement.
  if (answer.status < 200 || answer.status > 299)
    co_return fail(std::string(kHttpStatus) + std::to_string(answer.status));
  if (!answer.body) co_return fail(answer.body.error());

  auto reply = parse_reply(*answer.body);
  if (!reply) co_return fail(reply.error());
  if (!matches(*reply, paused, epoch)) co_return fail(std::string(kMismatch));

  if (auto same = same_service(*app, sent_to); !same) co_return same;
  co_return support::ok();
}

}  // namespace computer_broker
