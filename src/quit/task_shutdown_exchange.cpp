/*
 * Carries the quit checkpoint to the owned local service over HTTP and turns its answers into a
 * permit to kill it. checked_prepare is the way in: it asks for the service's terminal processes,
 * checks for outside users of private files, and only then lets prepare request the checkpoint
 * until it is ready. Each message goes through request, which posts it, parses the reply and
 * judges it by the action sent. Because the attempt and the service can both change during a wait,
 * they are checked again around each prepare request. cancel_fence uses the connection stored in
 * the attempt to withdraw a checkpoint.
 */
#include "src/quit/task_shutdown_exchange.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host/app.hpp"
#include "platform/http/http.hpp"
#include "src/service/server.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_processes.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/net/http_client.hpp"
#include "support/net/loopback_service.hpp"

namespace task_shutdown {

namespace {

using support::fail;
using Json = support::json::Json;

// These texts travel up as the reason a quit failed: prepare_kill logs them and returns them to
// its caller.
constexpr std::string_view kNotStarted = "Local task server did not start";
constexpr std::string_view kNotReady = "Local task server was not ready";
constexpr std::string_view kCannotPrepare = "Cannot prepare task checkpoint request";
constexpr std::string_view kInvalid = "Task checkpoint acknowledgement was invalid";
constexpr std::string_view kMismatch = "Task checkpoint acknowledgement did not match this request";
constexpr std::string_view kExpired = "Task checkpoint acknowledgement has expired";
constexpr std::string_view kCannotInspectTerminals = "Cannot inspect owned terminal processes";
constexpr std::string_view kNoCredential = "The owned task process has no lifecycle credential";
constexpr std::string_view kChanged = "The owned task process changed while preparing to quit";

std::string_view action_name(Action action) {
  switch (action) {
    case Action::prepare:
      return "prepare";
    case Action::inspect:
      return "inspect";
    case Action::cancel:
      return "cancel";
  }
  // Reached only by a value outside the enumeration; the switch names each declared action.
  return "prepare";
}

// Runs `work` unless the attempt is cancelled first; nullopt when it was. The
// cancellation is looked at before and after, so it wins a tie.
template <class T>
runtime::Task<std::optional<T>> unless_cancelled(std::shared_ptr<Attempt> attempt, runtime::Task<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The work has not started yet at this point, so an attempt that is already cancelled sends
  // nothing.
  if (attempt->cancelled()) co_return std::nullopt;
  // The awaitable operator || ends with whichever side finishes first and cancels the other. Index
  // 0 is the cancellation, index 1 the result of the work.
  auto race = (attempt->cancellation() || std::move(work));
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0 || attempt->cancelled()) co_return std::nullopt;
  co_return std::get<1>(std::move(outcome));
}

// Returns a value only because unless_cancelled wraps the result in std::optional, which cannot
// hold void.
runtime::Task<bool> pause(std::shared_ptr<support::Clock> clock, std::chrono::nanoseconds duration) {
  auto sleep = runtime::sleep_for(std::move(clock), duration);
  co_await std::move(sleep);
  co_return true;
}

// The ready data of the server state within `limit`.
runtime::Task<support::Result<server::ServerReadyData>> ready_data(std::shared_ptr<host::App> app,
                                                                   std::shared_ptr<support::Clock> clock,
                                                                   std::chrono::nanoseconds limit) {
  auto state = app->try_state<server::ServerState>();
  if (!state) co_return fail(std::string(kNotReady));
  auto get = state->server_ready.get();
  auto waited = runtime::with_timeout(std::move(clock), limit, std::move(get));
  auto outcome = co_await std::move(waited);
  // The outcome has three layers: the time limit, a future that ended without a value, and the
  // result of the start itself. The first two mean "not ready"; the third, below, means that the
  // start failed.
  if (!outcome || !*outcome) co_return fail(std::string(kNotReady));
  if (!**outcome) co_return fail(std::string(kNotStarted));
  co_return std::move(***outcome);
}

support::Result<std::shared_ptr<const Connection>> connection_of(host::App& app, const server::ServerReadyData& ready) {
  // A password is required, while a missing user name falls back to the default one.
  if (!ready.password) return fail(std::string(kNoCredential));
  return std::make_shared<const Connection>(Connection{
      ready.url, ready.username.value_or(std::string(kDefaultUsername)), *ready.password, platform::http::client(app)});
}

std::uint64_t now_ms(const support::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A clock set before 1970 gives a negative count. Converted to unsigned, -1 ms would become
  // 18446744073709551615 and make every lease look expired, so it is taken as 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The attempt check: still the current, uncancelled attempt, and the owned
// service is still the one the exchange started with.
support::Status attempt_check(host::App& app, Coordinator* shutdown, const Attempt& attempt,
                              const cli::CommandChild& at_start) {
  if (!shutdown) return fail(std::string(kQuitCancelled));
  {
    // The lock covers only the phase check and is released before the child is looked up.
    auto lock = shutdown->state_lock();
    const auto* preparing = std::get_if<Preparing>(&shutdown->state(lock).phase);
    if (!preparing || preparing->attempt->id() != attempt.id() || preparing->attempt->cancelled())
      return fail(std::string(kQuitCancelled));
  }
  auto child = owned_child(app);
  if (!child) return fail(child.error());
  // Compares the process itself, so a service that was restarted meanwhile does not pass for the
  // one that was asked to checkpoint.
  if (!*child || !(*child)->same_process(at_start)) return fail(std::string(kChanged));
  return support::ok();
}

// Repeats the prepare request with the same id until the service is ready. The number of rounds is
// not limited here; the loop ends with an answer, an error, a cancellation or the deadline that
// prepare_kill puts around the exchange.
runtime::Task<support::Result<Prepared>> wait_prepared(std::shared_ptr<host::App> app,
                                                       std::shared_ptr<Coordinator> shutdown,
                                                       std::shared_ptr<const Connection> connection,
                                                       std::shared_ptr<Attempt> attempt, cli::CommandChild at_start,
                                                       std::shared_ptr<support::Clock> clock) {
  for (;;) {
    if (auto checked = attempt_check(*app, shutdown.get(), *attempt, at_start); !checked)
      co_return fail(checked.error());
    auto send = request(connection, Action::prepare, attempt->id(), kPrepareLimit, clock);
    auto raced = unless_cancelled(attempt, std::move(send));
    auto answered = co_await std::move(raced);
    // Two layers again: an empty optional is a cancellation, an error inside it is a failed
    // request.
    if (!answered) co_return fail(std::string(kQuitCancelled));
    if (!*answered) co_return fail(answered->error());
    // Checked a second time because the answer may arrive after the attempt has ended or the
    // process has been replaced; such a permit must not be used.
    if (auto checked = attempt_check(*app, shutdown.get(), *attempt, at_start); !checked)
      co_return fail(checked.error());
    if (const auto* prepared = std::get_if<Prepared>(&**answered)) co_return *prepared;
    // For a prepare action acknowledgement yields Prepared or NotReady, so any other kind ends the
    // loop as an error.
    if (!std::holds_alternative<NotReady>(**answered)) co_return fail("Task checkpoint was unexpectedly cancelled");
    notify(*app, attempt->notice("waiting"));
    // Spaces out the requests, and a cancellation cuts the pause short.
    auto wait = unless_cancelled(attempt, pause(clock, kNotReadyPause));
    if (!co_await std::move(wait)) co_return fail(std::string(kQuitCancelled));
  }
}

}  // namespace

// request resolves its address here before it attaches the credentials, so an address that is
// refused receives nothing.
support::Result<std::string> endpoint(std::string_view base_url) {
  return support::loopback::endpoint(
      base_url, kEndpointPath,
      {"Invalid local task server", "Task shutdown requires the owned loopback sidecar", "Invalid local task endpoint"});
}

// Accepts only an object with a string id, a boolean ready and an unsigned expiresAt. A negative
// or fractional expiry is refused rather than converted. Whether the values suit the request is
// left to acknowledgement.
support::Result<Reply> parse_reply(std::string_view body) {
  const auto invalid = [] { return fail(std::string(kInvalid)); };
  auto parsed = support::json::parse_strict(body, {kReplyLimit, 8});
  if (!parsed || !parsed->is_object()) return invalid();
  const auto& j = *parsed;
  Reply reply;
  const auto id = j.find("id");
  const auto ready = j.find("ready");
  const auto expires = j.find("expiresAt");
  if (id == j.end() || !id->is_string() || ready == j.end() || !ready->is_boolean() || expires == j.end() ||
      !expires->is_number_unsigned())
    return invalid();
  reply.id = id->get<std::string>();
  reply.ready = ready->get<bool>();
  reply.expires_at = expires->get<std::uint64_t>();
  // A missing or null list leaves terminals unset, which an inspect action later refuses. An empty
  // array is a real answer: no terminals.
  if (const auto terminals = j.find("terminals"); terminals != j.end() && !terminals->is_null()) {
    if (!terminals->is_array()) return invalid();
    std::vector<std::uint32_t> ids;
    for (const auto& pid : *terminals) {
      // The range is checked before narrowing to 32 bits; otherwise 4294967296 would turn into
      // process id 0.
      if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > UINT32_MAX) return invalid();
      ids.push_back(static_cast<std::uint32_t>(pid.get<std::uint64_t>()));
    }
    reply.terminals = std::move(ids);
  }
  return reply;
}

support::Result<Acknowledgement> acknowledgement(const Reply& reply, std::string_view id, Action action,
                                                 const support::Clock& clock) {
  // An answer to another attempt proves nothing about this one, whatever the action.
  if (reply.id != id) return fail(std::string(kMismatch));
  if (action == Action::cancel) {
    // A confirmed cancellation must show that no checkpoint is left: not ready, and no expiry.
    if (reply.ready || reply.expires_at != 0) return fail("Task checkpoint cancellation was not confirmed");
    return Cancelled{};
  }
  if (action == Action::inspect) {
    // An inspection must not create a lease, so a ready flag or an expiry makes the reply invalid,
    // as does a missing or overlong list.
    if (!reply.terminals || reply.ready || reply.expires_at != 0 || reply.terminals->size() > kMostTerminals)
      return fail(std::string(kCannotInspectTerminals));
    for (const auto pid : *reply.terminals)
      if (pid < 2) return fail(std::string(kCannotInspectTerminals));
    return Inspected{*reply.terminals};
  }
  const auto now = now_ms(clock);
  // An expiry in the past gives 0 instead of wrapping around. With now at 1,000,000 and an expiry
  // of 1,010,000, 10,000 ms are left; with an expiry of 990,000, none.
  const std::uint64_t left = reply.expires_at > now ? reply.expires_at - now : 0;
  // Comes before the ready check, so even a "not ready" reply needs a lease within both bounds to
  // keep the loop going.
  if (left < kLeastLeaseMs || left > kLongestLeaseMs) return fail(std::string(kExpired));
  if (!reply.ready) return NotReady{};
  // The time left is added to clock.now(), the time base on which the permit is checked later. The
  // service's own expiry is kept beside it unchanged.
  return Prepared{clock.now() + std::chrono::milliseconds(left), reply.expires_at};
}

std::string request_error(const support::http::Error& error, bool reading) {
  using support::http::ErrorKind;
  // The reading flag picks the wording for a failure after the headers arrived. A failed
  // connection reads the same in both cases.
  switch (error.kind) {
    case ErrorKind::timed_out:
      return std::string(reading ? "Task checkpoint reply timed out" : "Task checkpoint request timed out") +
             " (operation timed out)";
    case ErrorKind::connect_failed:
      return "Task checkpoint could not connect to the local service (tcp connect error)";
    default:
      return reading ? "Task checkpoint reply was incomplete (error reading a body from connection)"
                     : "Task checkpoint request did not complete (connection error)";
  }
}

runtime::Task<support::Result<Acknowledgement>> request(std::shared_ptr<const Connection> connection, Action action,
                                                        std::string id, std::chrono::milliseconds limit,
                                                        std::shared_ptr<support::Clock> clock) {
  const auto& client = connection->client;
  if (!client) co_return fail(std::string(kCannotPrepare));
  auto url = endpoint(connection->base_url);
  if (!url) co_return fail(url.error());

  support::json::OrderedJson body;
  body["action"] = action_name(action);
  body["id"] = id;
  auto r = support::loopback::json_post(*url, connection->username, connection->password, body.dump(), limit,
                                        kReplyLimit);

  // Fixed before the connection opens, so sending and reading share one limit: with 5 s allowed
  // and headers after 3 s, about 2 s remain for the body.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto open = client->open(std::move(r), limit);
  auto opened = co_await std::move(open);
  if (!opened) co_return fail(request_error(opened.error(), false));
  // A reference into opened, which therefore has to live until the body has been read.
  auto& stream = **opened;
  const int status = stream.head().status;
  // Any status outside 200 to 299 fails without its body being read.
  if (status < 200 || status > 299) co_return fail("Task checkpoint returned HTTP " + std::to_string(status));

  auto read = support::loopback::read_reply(stream, kReplyLimit, deadline);
  auto text = co_await std::move(read);
  if (!text) {
    // Handled apart because request_error would describe it as an incomplete reply.
    if (text.error().kind == support::http::ErrorKind::too_large) co_return fail("Task checkpoint reply was too large");
    co_return fail(request_error(text.error(), true));
  }
  auto reply = parse_reply(*text);
  if (!reply) co_return fail(reply.error());
  co_return acknowledgement(*reply, id, action, *clock);
}

runtime::Task<support::Result<std::vector<std::uint32_t>>> terminal_processes(std::shared_ptr<host::App> app,
                                                                              std::shared_ptr<Coordinator> shutdown,
                                                                              std::shared_ptr<Attempt> attempt) {
  using Ids = std::vector<std::uint32_t>;
  // The list serves only the check on private files, so without a private profile the service is
  // not asked.
  if (!private_storage::PROFILE.is_set()) co_return Ids{};
  auto child = owned_child(*app);
  if (!child) co_return fail(child.error());
  if (!*child || (*child)->has_exited()) co_return Ids{};
  const auto clock = shutdown ? shutdown->clock : support::Clock::system();
  auto wait = ready_data(app, clock, kShortLimit);
  auto ready = co_await std::move(wait);
  if (!ready) co_return fail(ready.error());
  // A server that the application did not start is not its to inspect or stop.
  if (!ready->is_sidecar) co_return fail("Cannot inspect an independently managed server");
  auto connection = connection_of(*app, *ready);
  if (!connection) co_return fail(connection.error());
  auto send = request(*connection, Action::inspect, attempt->id(), kShortLimit, clock);
  auto answered = co_await std::move(send);
  if (!answered) co_return fail(answered.error());
  if (const auto* inspected = std::get_if<Inspected>(&*answered)) co_return inspected->terminals;
  co_return fail(std::string(kCannotInspectTerminals));
}

runtime::Task<support::Result<Permit>> prepare(std::shared_ptr<host::App> app, std::shared_ptr<Coordinator> shutdown,
                                               std::shared_ptr<Attempt> attempt) {
  auto child = owned_child(*app);
  if (!child) co_return fail(child.error());
  // With no live process there is nothing to checkpoint: the permit carries no deadline and an
  // expiry of 0.
  if (!*child || (*child)->has_exited()) co_return Permit{*child, std::nullopt, 0};
  // Copied now, so that later checks compare against the process this exchange began with.
  const auto at_start = **child;
  const auto clock = shutdown ? shutdown->clock : support::Clock::system();

  auto wait = unless_cancelled(attempt, ready_data(app, clock, kPrepareLimit));
  auto ready = co_await std::move(wait);
  if (!ready) co_return fail(std::string(kQuitCancelled));
  if (!*ready) co_return fail(ready->error());
  // Waiting for the ready data may have taken long enough for the attempt or the process to
  // change.
  if (auto checked = attempt_check(*app, shutdown.get(), *attempt, at_start); !checked) co_return fail(checked.error());
  if (!(*ready)->is_sidecar) co_return fail("Task shutdown cannot control an independently managed server");
  auto connection = connection_of(*app, **ready);
  if (!connection) co_return fail(connection.error());
  // Stored before the first prepare request goes out. Set any later, a cancellation during that
  // request would find no connection, and the service would keep its checkpoint until the lease
  // ran out.
  attempt->set_connection(*connection);

  auto loop = wait_prepared(app, shutdown, *connection, attempt, at_start, clock);
  auto prepared = co_await std::move(loop);
  if (!prepared) co_return fail(prepared.error());
  co_return Permit{at_start, prepared->deadline, prepared->expires_at};
}

// The order matters: a program holding private files open stops the quit before the service is
// asked to checkpoint. The error's kind tells which of the two stages failed.
runtime::Task<std::expected<Permit, PreparationError>> checked_prepare(std::shared_ptr<host::App> app,
                                                                       std::shared_ptr<Coordinator> shutdown,
                                                                       std::shared_ptr<Attempt> attempt,
                                                                       std::optional<Permit> reusable) {
  using Error = std::unexpected<PreparationError>;
  auto inspect = terminal_processes(app, shutdown, attempt);
  auto terminals = co_await std::move(inspect);
  if (!terminals) co_return Error({PreparationError::Kind::precheck, terminals.error()});
  auto check = private_storage::preflight_external_users(*app, std::move(*terminals));
  auto checked = co_await std::move(check);
  if (!checked) co_return Error({PreparationError::Kind::precheck, checked.error()});
  // A permit from before spares the service another checkpoint, but not the checks above, since
  // files may have been opened since it was given.
  if (reusable) co_return std::move(*reusable);
  auto work = prepare(app, std::move(shutdown), attempt);
  auto permit = co_await std::move(work);
  if (!permit) co_return Error({PreparationError::Kind::checkpoint, permit.error()});
  co_return std::move(*permit);
}

runtime::Task<void> cancel_fence(std::shared_ptr<Attempt> attempt, std::shared_ptr<support::Clock> clock) {
  auto connection = attempt->connection();
  // No connection means that no prepare request was sent, so there is nothing to withdraw.
  if (!connection) co_return;
  auto send = request(connection, Action::cancel, attempt->id(), kShortLimit, std::move(clock));
  auto answered = co_await std::move(send);
  // A failure goes no further than the log, so the coordinator can return to Idle even when the
  // service does not answer.
  if (!answered || !std::holds_alternative<Cancelled>(*answered))
    support::log::warn(kLogTarget, "Task fence cancellation was not confirmed; its bounded lease will expire");
}

}  // namespace task_shutdown
