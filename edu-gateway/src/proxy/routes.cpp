/*
 * Takes a request from its target to its answer. `serve` runs the general gate, finds the route
 * row, has the row's steps admit the request and calls the row's handler, which reads the body and
 * hands over to `relay` or to the system-proxy resolver. Admission yields the session's epoch, and
 * the handlers ask for the key or bearer of that epoch again after the body has arrived, because
 * the session may change during the wait. The service and route tables are constant data, and
 * refusals travel as values up to `serve`.
 */
#include "edu-gateway/src/proxy/routes.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "edu-gateway/src/proxy/admission.hpp"
#include "edu-gateway/src/proxy/headers.hpp"
#include "edu-gateway/src/proxy/relay.hpp"
#include "support/json.hpp"

namespace edu_gateway::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Returns a reference, so the empty value has to be static to outlive the call.
const std::optional<std::string>& no_origin(const Shared&) {
  static const std::optional<std::string> none;
  return none;
}

// An outside service: configured when its address is set; its body may take
// the gateway's body time, and at least the services' floor.
template <std::optional<std::string> Shared::*Origin, std::uint64_t Shared::*Limit>
constexpr ServiceRow outside(Service service) {
  // The members come in as template arguments, so the lambdas capture nothing, convert to the
  // plain function pointers of `ServiceRow` and can stand in a constexpr table. For the body time
  // the larger value wins: with a limit of 20 s and a floor of 60 s, the body gets 60 s.
  return {service, [](const Shared& s) -> const std::optional<std::string>& { return s.*Origin; },
          [](const Shared& s) { return (s.*Origin).has_value(); }, [](const Shared& s) { return s.*Limit; },
          [](const Shared& s) { return std::max(s.body_time_limit, s.limits.service_body_floor); }};
}

// One row per service, in the order of `Service`.
constexpr ServiceRow service_table[] = {
    {Service::model, no_origin, [](const Shared&) { return true; }, [](const Shared& s) { return s.body_limit; },
     [](const Shared& s) { return s.body_time_limit; }},
    outside<&Shared::latex_origin, &Shared::latex_body_limit>(Service::latex),
    outside<&Shared::citation_origin, &Shared::citation_body_limit>(Service::citation),
    outside<&Shared::image_origin, &Shared::body_limit>(Service::image),
    outside<&Shared::archive_origin, &Shared::archive_body_limit>(Service::archive),
    {Service::system_proxy, no_origin, [](const Shared& s) { return s.resolver != nullptr; },
     [](const Shared&) -> std::uint64_t { return 4096; },
     [](const Shared& s) { return s.limits.system_proxy_body_time; }},
};

// The count comes from the last enumerator, 5 + 1 = 6, so `system_proxy` has to stay last in
// `Service`. The position check matters because `service` below indexes the table by the
// enumerator's value without searching.
constexpr bool one_row_per_service() {
  constexpr auto services = static_cast<std::size_t>(Service::system_proxy) + 1;
  if (std::size(service_table) != services) return false;
  for (std::size_t i = 0; i < services; ++i)
    if (static_cast<std::size_t>(service_table[i].service) != i) return false;
  return true;
}
static_assert(one_row_per_service(), "the service table holds one row per service, in the order of Service");

constexpr const ServiceRow& service(Service s) { return service_table[static_cast<std::size_t>(s)]; }

// The body within the route's limits; then the session must still be the one admitted.
struct Body {
  std::string text;
  // Held together with the text in the handler's frame, because the relay takes the secret by
  // reference and uses it across its waits.
  SessionBearer bearer;
};

// Reads the whole body first and asks for the bearer afterwards. The other way round, a session
// that ended during a slow upload would still lend its bearer to the request.
asio::awaitable<std::expected<Body, Refusal>> body_with_bearer(Exchange& x, const Route& route, Admitted admitted) {
  auto& s = *x.shared;
  auto body = co_await read_body(x, route.service.body_limit(s), route.service.body_time(s));
  if (!body) co_return std::unexpected(body_refusal(body.error()));
  auto bearer = s.session_bearer(admitted.epoch);
  if (!bearer) co_return std::unexpected(Refusal::session_ended);
  co_return Body{std::move(*body), std::move(*bearer)};
}

// ---------------------------------------------------------------- handlers

// A model request whose body is too large to hold: it streams upstream as it
// arrives (a coroutine of its own, so that the frame of every model request
// stays small).
asio::awaitable<Served> model_request_streamed(Exchange& x, const Route& route, Admitted admitted, relay::Forward f,
                                               BodyStart body) {
  auto& s = *x.shared;
  // Too large to hold: the body streams upstream as it arrives, with the key
  // of the admitted session, which is checked again before each further piece
  // goes on: a request whose session changed meanwhile never completes.
  x.must_close = true;  // until the whole body has been read
  auto key = s.session_key(admitted.epoch);
  if (!key) co_return refused(route.where, Refusal::session_ended);
  // Empty when the caller declared no length, as with a chunked body.
  const std::optional<std::uint64_t> size =
      x.parser.content_length() ? std::optional<std::uint64_t>(*x.parser.content_length()) : std::nullopt;
  // The part that was read before the body proved too large becomes the pipe's first content, so
  // the feed below only has to deliver what follows it.
  auto pipe = support::http::BodyPipe::create(co_await asio::this_coro::executor, relay::body_pipe_capacity, size,
                                              std::move(body.held));
  // One fixed instant for the whole body. A second run of the feed after a key renewal uses it
  // too, so a retry gains the caller no extra time.
  const auto deadline = body.deadline;
  // The references to `x` and `s` stay valid because this coroutine awaits `model_streamed` to its
  // end. The closure itself must outlive each run, since the running coroutine reads its captures
  // from there; `model_streamed` keeps its own copy in its frame.
  auto feed = [&x, &s, epoch = admitted.epoch,
               deadline](support::http::BodyPipe& into) -> asio::awaitable<std::expected<bool, Refusal>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    // The parser remembers its position, so a second run goes on where the first one stopped. If
    // the body was already complete, the loop is skipped and the new pipe is closed at once.
    while (!x.parser.is_done()) {
      auto piece = co_await read_body_piece(x, deadline);
      if (!piece) {
        // Aborting, not closing, is what tells the upstream side that the body is incomplete.
        into.abort();
        co_return std::unexpected(body_refusal(piece.error()));
      }
      // Checked before every piece goes on, the last one included: a request
      // whose session changed meanwhile never completes upstream.
      if (!s.session_key(epoch)) {
        into.abort();
        co_return std::unexpected(Refusal::session_ended);
      }
      // Waiting for the upstream to take the body counts against the time too.
      auto written = co_await (into.write(std::move(*piece)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (written.index() == 1) {
        into.abort();
        co_return std::unexpected(Refusal::too_slow);
      }
      // The upstream takes no more, which is not the caller's fault, so its answer decides.
      // `must_close` stays true, since the rest of the body is still unread on the connection.
      if (!std::get<0>(written)) co_return false;
    }
    // The body has been read to its end, so the connection no longer has to be closed for its
    // sake.
    x.must_close = false;
    into.close();
    co_return true;
  };
  co_return co_await relay::model_streamed(x.shared, std::move(f), *key, route.where, std::move(pipe), feed);
}

// Common to all model routes: collects the headers to pass on, then chooses by body size between
// the held and the streamed way. `anthropic` adds the two headers that only the messages route
// sends.
asio::awaitable<Served> model_request(Exchange& x, const Route& route, Admitted admitted, bool anthropic) {
  auto& s = *x.shared;
  const auto& fields = x.fields();
  const bool post = x.request().method() == http::verb::post;
  relay::Forward f;
  // The path comes from the route table, not from the caller's target. It is a view into constant
  // data, so it outlives the request.
  f.path = route.path;
  f.method = post ? "POST" : "GET";
  if (anthropic) {
    // The version goes upstream as this fixed text, and only when the caller's own was accepted;
    // without one, no version header is sent.
    if (admission::anthropic_version(fields) == admission::VersionRule::accepted) f.anthropic_version = "2023-06-01";
    f.anthropic_beta = admission::anthropic_beta(fields);
  }
  if (auto v = headers::single(fields, "content-type")) f.content_type = std::string(*v);
  if (auto it = fields.find(http::field::accept); it != fields.end()) f.accept = std::string(it->value());
  f.traceparent = admission::traceparent(fields);
  std::expected<BodyStart, BodyError> body;
  if (x.parser.is_done())  // no body, or all of it came with the head: nothing to wait for
    body = BodyStart{std::move(x.parser.get().body()), true, {}};
  else
    body = co_await read_body_start(x, route.service.body_limit(s), route.service.body_time(s), s.limits.held_body);
  if (!body) co_return refused(route.where, body_refusal(body.error()));
  // A complete body was read within the held limit, so it can be sent twice. An incomplete one
  // still carries what was read so far, and the streamed way goes on from there.
  if (body->complete) {
    if (post) f.body = std::make_shared<const std::string>(std::move(body->held));  // only a POST sends one
    // Asked for after the body has arrived, so that a session replaced meanwhile does not lend its
    // key.
    auto key = s.session_key(admitted.epoch);
    if (!key) co_return refused(route.where, Refusal::session_ended);
    co_return co_await relay::model(x.shared, std::move(f), *key, route.where);
  }
  co_return co_await model_request_streamed(x, route, admitted, std::move(f), std::move(*body));
}

// Returns the inner coroutine instead of awaiting it, so no additional frame is needed.
asio::awaitable<Served> model_handler(Exchange& x, const Route& route, Admitted admitted) {
  return model_request(x, route, admitted, false);
}

asio::awaitable<Served> messages_handler(Exchange& x, const Route& route, Admitted admitted) {
  return model_request(x, route, admitted, true);
}

// The LaTeX and citation services.
asio::awaitable<Served> json_service_handler(Exchange& x, const Route& route, Admitted admitted) {
  auto body = co_await body_with_bearer(x, route, admitted);
  if (!body) co_return refused(route.where, body.error());
  relay::ServiceCall call;
  // The origin may be dereferenced because the route's `configured` step has already refused
  // requests to a service without an address. A request for "/latex/compile" goes to the origin
  // followed by "/api/edu/latex/compile".
  call.url = *route.service.origin(*x.shared) + std::string(route.upstream_path);
  call.body = std::move(body->text);
  co_return co_await relay::json_service(*x.shared, route.where, std::move(call), *body->bearer.bearer);
}

asio::awaitable<Served> image_handler(Exchange& x, const Route& route, Admitted admitted) {
  // These headers are copied before the body is read and are passed on only when present.
  relay::ServiceCall call;
  for (const char* name : {"ai-model-id", "ai-image-model-specification-version", "ai-gateway-protocol-version"})
    if (auto v = headers::single(x.fields(), name)) call.extra.emplace_back(name, std::string(*v));
  auto body = co_await body_with_bearer(x, route, admitted);
  if (!body) co_return refused(route.where, body.error());
  // The image service uses the same path as the gateway, so the row has no separate upstream path.
  call.url = *route.service.origin(*x.shared) + std::string(route.path);
  call.body = std::move(body->text);
  co_return co_await relay::image(*x.shared, route.where, std::move(call), *body->bearer.bearer);
}

asio::awaitable<Served> archive_handler(Exchange& x, const Route& route, Admitted admitted) {
  relay::ServiceCall call;
  // The archive row takes several methods, so the caller's method is passed on instead of the
  // default POST.
  call.method = std::string(x.request().method_string());
  // Keeps the relay from adding a JSON content type beside the caller's own.
  call.json = false;
  if (auto v = headers::single(x.fields(), "content-type")) call.passed_type = std::string(*v);
  const std::string_view target = x.request().target();
  // The row matches a prefix, so the actual path has to come from the target. It is copied,
  // because the target is only a view into the request.
  const std::string path(target.substr(0, target.find('?')));
  auto body = co_await body_with_bearer(x, route, admitted);
  if (!body) co_return refused(route.where, body.error());
  call.url = *route.service.origin(*x.shared) + path;
  call.body = std::move(body->text);
  co_return co_await relay::archive(*x.shared, route.where, std::move(call), *body->bearer.bearer);
}

// Answers with {"kind":"direct"}, or with kind "proxy" and the normalised proxy. No upstream is
// involved, hence the empty upstream status and zero attempts. A proxy that cannot be normalised
// is refused as unsupported rather than passed on raw.
Served resolution_answer(Where where, const system_proxy::Resolution& r) {
  if (r) {
    nlohmann::json body;
    if (r->is_direct()) {
      body = {{"kind", "direct"}};
    } else {
      auto normalised = system_proxy::normalize_proxy(*r->proxy);
      if (!normalised) return refused(where, Refusal::route_unsupported);
      body = {{"kind", "proxy"}, {"proxy", *normalised}};
    }
    return Served{full(200, {{"content-type", "application/json"}}, body.dump()), where.label, std::nullopt, 0};
  }
  switch (r.error()) {
    case system_proxy::Error::Unavailable:
      return refused(where, Refusal::route_unavailable);
    case system_proxy::Error::Timeout:
      return refused(where, Refusal::route_timeout);
    case system_proxy::Error::Unsupported:
      return refused(where, Refusal::route_unsupported);
    default:
      return refused(where, Refusal::route_busy);
  }
}

// The resolver answers through a callback on its own threads. Its time limit is
// real time (a bound on the settings source), not the gateway's clock.
asio::awaitable<system_proxy::Resolution> resolve(Shared& s, const Url& url) {
  auto [sender, receiver] = runtime::oneshot<system_proxy::Resolution>();
  // The callback has to be copyable, so it shares the sender. Resetting the local reference below
  // makes it the last owner, and a resolver that drops it unanswered ends the wait.
  auto shared_sender = std::make_shared<runtime::OneshotSender<system_proxy::Resolution>>(std::move(sender));
  s.resolver->resolve(url, [shared_sender](system_proxy::Resolution r) { shared_sender->send(std::move(r)); });
  shared_sender.reset();
  auto waiting = runtime::with_timeout(support::Clock::system(), s.limits.resolve_limit, receiver.recv());
  auto outcome = co_await std::move(waiting);
  // An empty outer value means that the time ran out; an empty inner one means that the callback
  // was dropped without an answer.
  if (!outcome) co_return std::unexpected(system_proxy::Error::Timeout);
  if (!*outcome) co_return std::unexpected(system_proxy::Error::Unavailable);
  co_return std::move(**outcome);
}

asio::awaitable<Served> system_proxy_handler(Exchange& x, const Route& route, Admitted admitted) {
  auto& s = *x.shared;
  const auto where = route.where;
  // `fetch_sub` gives the value before the subtraction: 1 takes the last free place, while 0 means
  // none is left and the subtraction is undone. Callers doing this at the same moment can push the
  // count below zero for an instant, hence the test for at most zero.
  if (s.resolutions.fetch_sub(1) <= 0) {
    s.resolutions.fetch_add(1);
    co_return refused(where, Refusal::resolution_busy);
  }
  // Gives the place back on every way out, exceptions included. It is created right after the
  // place is taken and before the first wait, so no exit in between can lose one.
  struct Permit {
    std::atomic<int>& count;
    ~Permit() { count.fetch_add(1); }
  } permit{s.resolutions};
  auto body = co_await read_body(x, route.service.body_limit(s), route.service.body_time(s));
  if (!body) co_return refused(where, body_refusal(body.error()));
  std::optional<Url> url;
  // Accepts exactly one form, an object whose single member is the string "url". Anything else
  // leaves `url` empty, as does a text over 2048 bytes, and all of these end in the same
  // `destination` refusal as a URL that is not allowed.
  if (auto doc = support::json::parse_strict(*body, {.max_bytes = 4096, .max_depth = 8});
      doc && doc->is_object() && doc->size() == 1 && doc->contains("url") && (*doc)["url"].is_string()) {
    const auto& text = (*doc)["url"].get_ref<const std::string&>();
    if (text.size() <= 2048) url = Url::parse(text);
  }
  if (!url || !system_proxy::allowed(*url, s.resolver->destinations())) co_return refused(where, Refusal::destination);
  // Checked once before the resolver is troubled and once more after it, because the session can
  // end while the answer is awaited.
  if (!s.session_key(admitted.epoch)) co_return refused(where, Refusal::session_ended);
  auto resolution = co_await resolve(s, *url);
  if (!s.session_key(admitted.epoch)) co_return refused(where, Refusal::session_ended);
  co_return resolution_answer(where, resolution);
}

// ---------------------------------------------------------------- the table

using C = Check;
using R = Refusal;

// Steps run in order and the first that fails names the refusal, so their order decides what a
// caller learns. The model rows need no `method` step, because they are only chosen for the one
// method they allow.
constexpr Step model_get_steps[] = {{C::no_query, R::query},
                                    {C::local_key, R::local_auth},
                                    {C::session_key, R::session_ended},
                                    {C::declared_length, R::too_large}};
constexpr Step model_post_steps[] = {{C::no_query, R::query},
                                     {C::local_key, R::local_auth},
                                     {C::session_key, R::session_ended},
                                     {C::json_type, R::not_json},
                                     {C::declared_length, R::too_large}};
constexpr Step messages_steps[] = {
    {C::no_query, R::query},     {C::local_key, R::local_auth},      {C::session_key, R::session_ended},
    {C::json_type, R::not_json}, {C::anthropic_version, R::version}, {C::declared_length, R::too_large}};
// A wrong method or a query is answered like an unknown path here, and `configured` comes first,
// so a service that is not set up looks like no route even without a credential.
constexpr Step service_steps[] = {{C::configured, R::no_route},      {C::method, R::no_route},
                                  {C::no_query, R::no_route},        {C::local_key, R::local_auth},
                                  {C::json_type, R::not_json},       {C::session_bearer, R::session_ended},
                                  {C::declared_length, R::too_large}};
// There is no `method` step: `archive_target` judges method and path together.
constexpr Step archive_steps[] = {{C::configured, R::no_route},          {C::local_key, R::local_auth},
                                  {C::archive_target, R::no_route},      {C::no_query, R::no_route},
                                  {C::session_bearer, R::session_ended}, {C::declared_length, R::too_large}};
// Unlike the service routes, this one names a wrong method and a query as such, though only once a
// resolver is present.
constexpr Step system_proxy_steps[] = {{C::configured, R::no_route},
                                       {C::method, R::no_method},
                                       {C::no_query, R::query},
                                       {C::local_key, R::local_auth},
                                       {C::session_key, R::session_ended},
                                       {C::json_type, R::not_json},
                                       {C::small_declared_length, R::too_large}};

constexpr Where openai(std::string_view label) { return {label, Shape::openai}; }

// Tried in order; the first row whose path and select methods match takes the request.
constexpr std::array table = {
    Route{"/internal/system-proxy", false, any_method, post, openai("/internal/system-proxy"), true,
          service(Service::system_proxy), system_proxy_steps, system_proxy_handler},
    Route{"/archive/", true, any_method, any_method, openai("/archive"), false, service(Service::archive),
          archive_steps, archive_handler},
    Route{"/v3/ai/image-model", false, any_method, post, openai("/v3/ai/image-model"), false, service(Service::image),
          service_steps, image_handler},
    Route{"/latex/compile", false, any_method, post, Where{"/latex/compile", Shape::latex}, false,
          service(Service::latex), service_steps, json_service_handler, "/api/edu/latex/compile"},
    Route{"/citation/lookup", false, any_method, post, openai("/citation/lookup"), false, service(Service::citation),
          service_steps, json_service_handler, "/api/edu/citation/lookup"},
    Route{"/v1/models", false, get, get, openai("/v1/models"), false, service(Service::model), model_get_steps,
          model_handler},
    Route{"/v1/chat/completions", false, post, post, openai("/v1/chat/completions"), false, service(Service::model),
          model_post_steps, model_handler},
    Route{"/v1/messages", false, post, post, Where{"/v1/messages", Shape::anthropic}, false, service(Service::model),
          messages_steps, messages_handler},
};

// Path and method must both fit, otherwise the search goes on: a GET for "/v1/messages" fits the
// path but not `post`, finds no later row and ends as null. The prefix row takes "/archive/x" but
// not "/archive".
const Route* find(std::string_view path, http::verb verb) {
  const auto method = method_of(verb);
  for (const auto& route : table) {
    const bool path_matches = route.prefix ? path.starts_with(route.path) : path == route.path;
    // `any_method` is compared by value, because a verb without a bit, such as DELETE, gives 0 and
    // would fail the mask test. Such a request then reaches the row's own steps, which choose the
    // refusal.
    const bool selected = route.select == any_method || (method & route.select) != 0;
    if (path_matches && selected) return &route;
  }
  return nullptr;
}

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const Route> routes() { return table; }

asio::awaitable<Served> serve(Exchange& x) {
  const auto& req = x.request();
  const std::string_view target = req.target();
  // Runs before any route is known, so its refusals, like the one for an unknown path, use the
  // `unrouted` label and shape.
  if (auto refusal = admission::gate(*x.shared, x.fields(), target)) co_return refused(unrouted, *refusal);
  const auto query_at = target.find('?');
  const bool has_query = query_at != std::string_view::npos;
  // For "/v1/models?x=1" the path is "/v1/models" and `has_query` is true. Without a question mark
  // the position is `npos`, and the whole target is the path.
  const std::string_view path = target.substr(0, query_at);
  const Route* route = find(path, req.method());
  if (!route) co_return refused(unrouted, Refusal::no_route);
  auto admitted = admission::admit(x, *route, path, has_query);
  Served served;
  if (admitted)
    served = co_await route->handler(x, *route, *admitted);
  else
    served = refused(route->where, admitted.error());
  // Applied after both branches, so refusals on such a route carry the header as well as its
  // answers.
  if (route->no_store) served.response.headers.emplace_back("cache-control", "no-store");
  co_return served;
}

}  // namespace edu_gateway::proxy
