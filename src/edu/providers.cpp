/*
 * Serves the page's commands on a student's model providers and coding plans. Apart from the plan
 * list, each command starts in reach_store, which yields the session state, the application and
 * the signed-in student's store. Save and remove change the store under the session's providers
 * lock, let the lock go and then ask the local service to reload. Sign-in only reads the store: it
 * sends the local service an authorize request, opens the returned address in the browser and then
 * sends the callback request. The record readers turn the page's JSON into typed input, and enum
 * casts link the page's vendors to the gateway's.
 */
#include "src/edu/providers.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <array>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/http/http.hpp"
#include "src/account/sign_in_browser.hpp"
#include "src/edu/commands.hpp"
#include "src/edu/records.hpp"
#include "src/edu/session.hpp"
#include "src/service/server.hpp"
#include "edu-gateway/src/providers/provider_sign_in.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/net/http_client.hpp"

namespace edu::session {

namespace {

namespace providers = edu_gateway::providers;
namespace plans = edu_gateway::plans;
using support::json::Json;

constexpr std::string_view kStoreId = "ovedu";
// Indexed by EduPlanVendor: vendor_text looks a text up by the enum value and read_vendor casts
// the found index back. The order here must therefore match the enum; "zai-coding" at index 2 is
// zai_coding.
constexpr std::array<std::string_view, 5> kVendorTexts{"openai-chatgpt", "bigmodel-coding", "zai-coding", "kimi-code",
                                                       "kimi-code-intl"};
// Where the vendor of the browser-signed coding plan signs a student in; the
// local service's start answer must send the browser there.
constexpr std::string_view kPlanSignInOrigin = "https://auth.openai.com/";
// The closing slash is part of the 24 characters and ends the host name. Without it, the prefix
// test in edu_provider_sign_in would also accept a longer host that merely begins with the same
// text.
static_assert(kPlanSignInOrigin.size() == 24);

constexpr auto kReadyWait = std::chrono::seconds{2};
constexpr auto kDisposeLimit = std::chrono::seconds{10};
constexpr auto kSignInReadyWait = std::chrono::seconds{5};
constexpr auto kSignInRequestLimit = std::chrono::seconds{360};
// Limits the wait for the head of the callback answer. It stays below the 360 s allowed for the
// whole request, which leaves 30 s for the rest of the exchange when the head comes at the last
// moment.
constexpr auto kSignInCallbackWait = std::chrono::seconds{330};
constexpr std::size_t kStartAnswerLimit = 64 * 1024;

// The managed state that replaces the connection test of a save (tests).
struct ProviderCheck {
  providers::Checker checker;
};

// Both directions cast by number, so the page's enum and the gateway's must list the vendors in
// the same order. A vendor inserted in only one of them would shift those after it without a
// compile error.
EduPlanVendor vendor_of(plans::Vendor vendor) { return static_cast<EduPlanVendor>(static_cast<int>(vendor)); }
plans::Vendor vendor_of(EduPlanVendor vendor) { return static_cast<plans::Vendor>(static_cast<int>(vendor)); }
// Whatever is not openai becomes anthropic, here and in the reverse mapping below. A third
// protocol would need its own case in both.
EduProviderProtocol protocol_of(providers::Protocol p) {
  return p == providers::Protocol::openai ? EduProviderProtocol::openai : EduProviderProtocol::anthropic;
}
providers::Protocol protocol_of(EduProviderProtocol p) {
  return p == EduProviderProtocol::openai ? providers::Protocol::openai : providers::Protocol::anthropic;
}

// Lets a path that begins with a slash be appended without doubling it, and lets two addresses be
// compared regardless of trailing slashes: "host/v1//" and "host/v1" both give "host/v1". An empty
// text stays empty.
std::string trim_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Adds the header only when the service has both a user name and a password; with either one
// absent the request goes out without credentials.
void add_basic(support::http::Request& request, const server::ServerReadyData& service) {
  if (!service.username || !service.password) return;
  const std::string pair = *service.username + ":" + std::string(service.password->expose());
  support::Secret value("Basic " + support::crypto::base64_encode(pair));
  request.headers.emplace_back("authorization", value.expose(), true);
}

// The local service's readiness result within `limit`; none without a local
// service, a start failure or no result in time.
runtime::Task<std::optional<server::ServerReadyData>> ready_service(host::App& app, std::chrono::seconds limit,
                                                                    std::shared_ptr<support::Clock> clock) {
  auto state = app.try_state<server::ServerState>();
  if (!state) co_return std::nullopt;
  auto ready = state->server_ready;
  auto waited = co_await runtime::with_timeout(clock, limit, ready.get());
  // The three tests run from the outside in, and each must hold before the next dereference is
  // valid. Only when all of them pass is there readiness data to move out.
  if (!waited || !*waited || !**waited) co_return std::nullopt;
  co_return std::move(***waited);
}

// A checker set through set_provider_checker takes precedence. Otherwise the returned function
// holds its own client, so it can be called after this function has returned.
providers::Checker checker_of(host::App& app) {
  if (auto check = app.try_state<ProviderCheck>()) return check->checker;
  return [client = platform::http::client(app)](std::string base_url, support::Secret key, providers::Protocol protocol,
                                                std::optional<std::string> model) {
    return providers::check(std::move(base_url), std::move(key), protocol, std::move(model), {.client = client});
  };
}

// The live test of a saved provider; writes nothing. A browser-signed plan is
// only asked whether it holds its sign-in.
runtime::Task<providers::Expected<void>> test_saved(const providers::Store& store, const std::string& id,
                                                    const providers::Checker& checker) {
  // The parameters are references and the task suspends while the checker runs, so the caller has
  // to keep the store, id and checker alive until it has finished. The listing stays in the
  // coroutine's frame, which keeps `it` valid across that wait.
  auto listed = store.list();
  if (!listed) co_return std::unexpected(std::move(listed).error());
  const auto it = std::ranges::find_if(*listed, [&](const providers::Listed& l) { return l.provider.id == id; });
  if (it == listed->end()) co_return std::unexpected(edu_gateway::error::EduError::make("EDU_INVALID_INPUT"));
  if (it->provider.oauth()) {
    if (it->has_key) co_return providers::Expected<void>{};
    co_return std::unexpected(edu_gateway::error::EduError::make("EDU_PROVIDER_NOT_SIGNED_IN"));
  }
  auto key = store.stored_key(id);
  if (!key) co_return std::unexpected(std::move(key).error());
  // Reading the key can succeed and still find none. That case is told apart from a failed read
  // and reported as invalid input, since the checker needs a key to work with.
  if (!*key) co_return std::unexpected(edu_gateway::error::EduError::make("EDU_INVALID_INPUT"));
  std::optional<std::string> model;
  // Only the first model of the list is tested. A provider without models is still tested, with no
  // model named.
  if (!it->provider.models.empty()) model = it->provider.models.front();
  co_return co_await checker(it->provider.base_url, std::move(**key), it->provider.protocol, std::move(model));
}

// Falls back to the system clock when the application has no session state, so reload_engine can
// time its wait in either case.
std::shared_ptr<support::Clock> clock_of(host::App& app) {
  if (auto state = State::of(app)) return state->config().clock;
  return support::Clock::system();
}

}  // namespace

// ---- records -----------------------------------------------------------------------------

std::string_view vendor_text(EduPlanVendor vendor) { return kVendorTexts.at(static_cast<std::size_t>(vendor)); }

// The match is exact, including case. An unknown text is quoted back with the accepted ones, so
// that list must be extended together with kVendorTexts.
support::Result<EduPlanVendor> read_vendor(const Json& value) {
  if (!value.is_string()) return support::fail(page_json::invalid_type(value, "string"));
  const auto text = value.get<std::string>();
  for (std::size_t i = 0; i < kVendorTexts.size(); ++i)
    if (kVendorTexts[i] == text) return static_cast<EduPlanVendor>(i);
  return support::fail("unknown variant `" + text +
                       "`, expected one of `openai-chatgpt`, `bigmodel-coding`, `zai-coding`, `kimi-code`, "
                       "`kimi-code-intl`");
}

support::Result<EduProviderProtocol> read_protocol(const Json& value) {
  if (!value.is_string()) return support::fail(page_json::invalid_type(value, "string"));
  const auto text = value.get<std::string>();
  if (text == "openai") return EduProviderProtocol::openai;
  if (text == "anthropic") return EduProviderProtocol::anthropic;
  return support::fail("unknown variant `" + text + "`, expected `openai` or `anthropic`");
}

namespace {

// One entry that is not a string fails the whole list; an empty array is accepted and gives no
// models.
support::Result<std::vector<std::string>> read_models(const Json& value) {
  if (!value.is_array()) return support::fail(page_json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& entry : value) out.push_back(TRY(page_json::text(entry)));
  return out;
}

// A null plan reads the same as a plan left out of the record: the provider is then not tied to
// any coding plan.
support::Result<std::optional<EduPlanVendor>> read_plan(const Json& value) {
  if (value.is_null()) return std::optional<EduPlanVendor>();
  return std::optional<EduPlanVendor>(TRY(read_vendor(value)));
}

// Null means that no key was sent. For a provider that is already saved, this is what makes
// edu_provider_save compare the old and new addresses.
support::Result<std::optional<support::Secret>> read_key(const Json& value) {
  if (value.is_null()) return std::optional<support::Secret>();
  return std::optional<support::Secret>(TRY(page_json::secret(value)));
}

// One field by its position in the record.
support::Status read_field(std::size_t index, const Json& value, EduCustomProviderInput& out) {
  // The case numbers are positions in the `keys` array of read_provider_input and in the page's
  // array form, so all three must change together. The default case is index 6, the plan; both
  // callers keep the index below 7.
  switch (index) {
    case 0: out.id = TRY(page_json::optional_text(value)); break;
    case 1: out.name = TRY(page_json::text(value)); break;
    case 2: out.protocol = TRY(read_protocol(value)); break;
    case 3: out.base_url = TRY(page_json::text(value)); break;
    case 4: out.api_key = TRY(read_key(value)); break;
    case 5: out.models = TRY(read_models(value)); break;
    default: out.plan = TRY(read_plan(value)); break;
  }
  return support::ok();
}

}  // namespace

// Accepts an object or an array. In an object, unknown members are skipped and the required ones
// are checked in the order of `keys`, so an empty object fails with "missing field `name`", as
// `id` at index 0 is optional.
support::Result<EduCustomProviderInput> read_provider_input(const Json& value) {
  static constexpr std::array<std::string_view, 7> keys{"id", "name", "protocol", "baseUrl", "apiKey", "models", "plan"};
  static constexpr std::array<bool, 7> optional{true, false, false, false, true, false, true};
  EduCustomProviderInput out;
  if (value.is_object()) {
    std::array<bool, 7> seen{};
    for (const auto& [key, member] : value.items()) {
      const auto at = std::ranges::find(keys, key);
      if (at == keys.end()) continue;
      const auto index = static_cast<std::size_t>(at - keys.begin());
      seen[index] = true;
      TRY_STATUS(read_field(index, member, out));
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!seen[i] && !optional[i]) return support::fail("missing field `" + std::string(keys[i]) + "`");
    return out;
  }
  if (value.is_array()) {
    // The array form has no names, so only the last field can be left out. Six elements leave the
    // plan unset, seven fill every field, and five or eight are refused with their length. An
    // absent id or key is written as null to hold its place.
    if (value.size() < 6)
      return support::fail("invalid length " + std::to_string(value.size()) +
                           ", expected struct EduCustomProviderInput with 7 elements");
    if (value.size() > 7)
      return support::fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < value.size(); ++i) TRY_STATUS(read_field(i, value[i], out));
    return out;
  }
  return support::fail(page_json::invalid_type(value, "struct EduCustomProviderInput"));
}

// Copies what the page may see. Of the credential only has_key is passed on, as the last field,
// and the vendor is translated only when the provider belongs to a plan.
EduCustomProvider custom(const providers::Listed& listed) {
  const auto& p = listed.provider;
  const auto vendor = p.kind.vendor();
  return EduCustomProvider{p.id,
                           p.name,
                           protocol_of(p.protocol),
                           p.base_url,
                           p.models,
                           vendor ? std::optional(vendor_of(*vendor)) : std::nullopt,
                           listed.has_key};
}

// ---- the store and the engine ------------------------------------------------------------

support::Result<providers::Store> custom_store(State& state) {
  // The root is copied out in its own scope, so the object from state.inner() is gone before the
  // store is built. Any phase other than signedIn leaves the root empty and ends in the signed-out
  // code.
  std::optional<std::filesystem::path> root;
  {
    auto inner = state.inner();
    if (inner->phase == EduPhase::signedIn) root = inner->student_root;
  }
  if (!root) return support::fail(std::string(codes::signed_out));
  return providers::Store(*root, kStoreId);
}

// checker_of looks this state up anew for each save or test, so it has to be set before the
// command it is meant to affect.
void set_provider_checker(host::App& app, providers::Checker checker) {
  app.manage(ProviderCheck{std::move(checker)});
}

// Takes the service data by value, so the task owns it while the request is under way. The request
// goes to the local service directly, without a proxy and over plain HTTP where the address says
// so, and may take 10 s in total.
runtime::Task<support::Status> dispose(host::App& app, server::ServerReadyData service) {
  auto client = platform::http::client(app);
  if (!client) co_return support::fail("the HTTP client could not be made");
  support::http::Request request;
  request.method = "POST";
  request.url = trim_slashes(service.url) + "/global/dispose";
  request.total_limit = kDisposeLimit;
  request.no_proxy = true;
  request.allow_plain_http = true;
  add_basic(request, service);
  auto answer = co_await client->fetch(std::move(request));
  if (!answer) co_return support::fail(answer.error().message);
  const int status = answer->head.status;
  // Any 2xx status counts as done. Others become a text made of the number and its standard
  // reason, such as "the engine answered 503 Service Unavailable"; the answer's body is not
  // included.
  if (status < 200 || status > 299) {
    const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
    co_return support::fail("the engine answered " + std::to_string(status) + " " + std::string(reason));
  }
  co_return support::ok();
}

// Returns no result, so a provider change that is already stored is still reported as successful
// when the reload fails.
runtime::Task<void> reload_engine(host::App& app) {
  auto service = co_await ready_service(app, kReadyWait, clock_of(app));
  if (!service) co_return;
  auto sent = co_await dispose(app, std::move(*service));
  if (!sent)
    support::log::warn(kEduLogTarget, "Edu could not reload the engine after a provider change",
                       {{"error", sent.error()}});
}

namespace {

// What every provider command (taken from main windows only, as its row says)
// starts from: the installed session, its application and the signed-in
// student's store.
struct ReachedStore {
  // The commands unpack this with structured bindings, which go by position, so the member order
  // matters. The shared pointers keep the session state and the application alive while a command
  // is suspended.
  std::shared_ptr<State> state;
  std::shared_ptr<host::App> app;
  providers::Store store;
};

// Checks in a fixed order: an installed session, an application that still exists, then a
// signed-in student. The first one that fails decides the text the page gets.
support::Result<ReachedStore> reach_store(const ::commands::CallingWebview& webview) {
  auto state = TRY(edu::commands::installed(webview));
  auto app = webview->app();
  if (!app) return support::fail(std::string(codes::unavailable));
  auto store = TRY(custom_store(*state));
  return ReachedStore{std::move(state), std::move(app), std::move(store)};
}

}  // namespace

// ---- the provider commands ---------------------------------------------------------------

runtime::Task<support::Result<std::vector<EduCustomProvider>>> edu_providers_list(::commands::CallingWebview webview) {
  auto reached = reach_store(webview);
  if (!reached) co_return support::fail(reached.error());
  auto listed = reached->store.list();
  if (!listed) co_return support::fail(code(listed.error()));
  std::vector<EduCustomProvider> out;
  out.reserve(listed->size());
  for (const auto& entry : *listed) out.push_back(custom(entry));
  co_return out;
}

// Runs in four steps: the address rule for a save without a key, the tested save under the lock,
// the reload, and a fresh listing for the answer. A failed save returns before the reload, so the
// local service is not disturbed for it.
runtime::Task<support::Result<EduCustomProvider>> edu_provider_save(::commands::CallingWebview webview,
                                                                     EduCustomProviderInput input) {
  auto reached = reach_store(webview);
  if (!reached) co_return support::fail(reached.error());
  auto& [state, app, store] = *reached;
  std::optional<support::Secret> key = std::move(input.api_key);
  // Moving from an optional leaves it engaged with a moved-from value, so it is reset to make the
  // input hold no key at all. `carried_key` is noted on the next line because `key` itself is
  // moved away later.
  input.api_key.reset();
  const bool carried_key = key.has_value();

  // A saved provider's key never goes to another address: changing the address
  // of a saved provider needs its key again.
  if (input.id && !key) {
    auto saved = store.list();
    if (!saved) co_return support::fail(code(saved.error()));
    const auto it = std::ranges::find_if(*saved, [&](const providers::Listed& l) { return l.provider.id == *input.id; });
    if (it != saved->end()) {
      const auto plan = input.plan ? std::optional(vendor_of(*input.plan)) : std::nullopt;
      // Compares the address that would result from the plan, protocol and typed text, not the
      // typed text alone. A saved "host/v1/" and a wanted "host/v1" count as the same address. An
      // id that is not in the listing skips the comparison and goes on to save_checked.
      auto wanted = providers::plan_base_url(plan, protocol_of(input.protocol), input.base_url);
      if (wanted && trim_slashes(*wanted) != trim_slashes(it->provider.base_url))
        co_return support::fail(std::string(codes::invalid_input));
    }
  }

  // Filled by position, in an order that differs from the page's record. Name and address are both
  // strings, so swapping them would still compile.
  providers::ProviderInput request{input.id,
                                   input.name,
                                   input.base_url,
                                   input.models,
                                   input.plan ? std::optional(vendor_of(*input.plan)) : std::nullopt,
                                   protocol_of(input.protocol)};
  const auto checker = checker_of(*app);
  std::optional<providers::Provider> saved;
  std::optional<edu_gateway::error::EduError> failed;
  {
    // The lock spans both the connection test and the write, so another save or a removal in this
    // session waits until both are over. The outcome is carried out in `saved` or `failed`, which
    // lets the lock go before the reload; that can take about 12 s, 2 s for readiness and 10 s for
    // the request.
    auto guard = co_await state->providers_lock().lock();
    auto result = co_await providers::save_checked(store, std::move(request), std::move(key), checker);
    if (result)
      saved = std::move(*result);
    else
      failed = std::move(result).error();
  }
  if (failed) co_return support::fail(code(*failed));
  co_await reload_engine(*app);

  // Lists again rather than answering from the request. A save that sent no key may belong to a
  // provider with a stored one, and only the listing tells whether the page should show it as
  // signed in.
  auto listed = store.list();
  if (!listed) co_return support::fail(code(listed.error()));
  for (const auto& entry : *listed)
    if (entry.provider.id == saved->id) co_return custom(entry);
  // Reached when the saved provider is no longer in the listing, for instance because it was
  // removed once the lock was free. The answer then uses the saved record, and whether this
  // request brought a key stands in for the stored state.
  co_return custom(providers::Listed{*saved, carried_key});
}

runtime::Task<support::Status> edu_provider_test(::commands::CallingWebview webview, std::string id) {
  auto reached = reach_store(webview);
  if (!reached) co_return support::fail(reached.error());
  auto& [state, app, store] = *reached;
  // Takes no lock and asks for no reload, as the test writes nothing. The checker is a temporary
  // that lives until the end of this statement, which covers the whole awaited test.
  auto tested = co_await test_saved(store, id, checker_of(*app));
  if (!tested) co_return support::fail(code(tested.error()));
  co_return support::ok();
}

runtime::Task<support::Status> edu_provider_remove(::commands::CallingWebview webview, std::string id) {
  auto reached = reach_store(webview);
  if (!reached) co_return support::fail(reached.error());
  auto& [state, app, store] = *reached;
  std::optional<edu_gateway::error::EduError> failed;
  {
    auto guard = co_await state->providers_lock().lock();
    // As in a save, the error is kept until the lock is released, and the reload follows only a
    // successful removal.
    if (auto removed = store.remove(id); !removed) failed = std::move(removed).error();
  }
  if (failed) co_return support::fail(code(*failed));
  co_await reload_engine(*app);
  co_return support::ok();
}

// ---- coding plans ------------------------------------------------------------------------

std::vector<EduPlanSpec> plans_list() {
  std::vector<EduPlanSpec> out;
  for (const auto& row : plans::table()) {
    EduPlanSpec spec;
    spec.id = vendor_of(row.vendor);
    spec.name = row.name;
    spec.region = row.region;
    // These two texts tell the page how a plan is signed in to: through the browser, or with a key
    // typed by the student.
    spec.auth = row.browser_sign_in ? "openai-siwc" : "api-key";
    for (const auto& endpoint : row.endpoints)
      spec.endpoints.push_back({protocol_of(endpoint.protocol), endpoint.base_url});
    spec.usage_url = row.usage_url;
    spec.docs_url = row.docs_url;
    spec.disclosure_key = row.disclosure_key;
    spec.batch_allowed = row.batch_allowed;
    out.push_back(std::move(spec));
  }
  return out;
}

// Needs neither a session nor a signed-in student, so the webview goes unused and the plans can be
// shown before sign-in.
runtime::Task<support::Result<std::vector<EduPlanSpec>>> edu_plans_list(::commands::CallingWebview) {
  co_return plans_list();
}

namespace {

// Reads a whole answer body of at most `limit` bytes; none when it is larger
// or breaks off.
runtime::Task<std::optional<std::string>> read_body(support::http::Stream& answer, std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await answer.next(kSignInRequestLimit);
    if (!chunk) co_return std::nullopt;
    if (!*chunk) co_return body;
    body += **chunk;
    // Checked after each chunk is added, so a body of exactly `limit` bytes passes and one byte
    // more drops it. For the start answer that means 65536 bytes are accepted and 65537 are not.
    if (body.size() > limit) co_return std::nullopt;
  }
}

// One request of the coding-plan sign-in to the local service: the answer, or
// the code of a failure (logged with its stage when the service refused).
runtime::Task<support::Result<std::unique_ptr<support::http::Stream>>> plan_request(
    support::http::Client& client, const server::ServerReadyData& service, const std::string& id,
    std::string_view stage, std::chrono::milliseconds head_limit) {
  support::http::Request request;
  request.method = "POST";
  // The id is percent-encoded so that it stays a single path segment: "a/b" is sent as "a%2Fb".
  // Any stage other than "authorize" goes to the callback path.
  request.url = trim_slashes(service.url) + "/provider/" + boost::urls::encode(id, boost::urls::unreserved_chars) + "/oauth/" +
                std::string(stage == "authorize" ? "authorize" : "callback");
  request.headers.emplace_back("content-type", "application/json");
  request.body = R"({"method":0})";
  request.total_limit = kSignInRequestLimit;
  request.no_proxy = true;
  request.allow_plain_http = true;
  add_basic(request, service);
  // `head_limit` bounds only the wait for the answer's head, while total_limit covers the whole
  // request. On success the stream is handed over with its body unread, so the caller decides
  // whether to read it.
  auto answer = co_await client.open(std::move(request), head_limit);
  if (!answer) co_return support::fail(code(edu_gateway::provider_sign_in::transport(answer.error())));
  const int status = (*answer)->head().status;
  if (status < 200 || status > 299) {
    support::log::warn(kEduLogTarget, "Edu coding-plan sign-in could not complete",
                       {{"stage", std::string(stage)}, {"status", std::to_string(status)}});
    auto refused = co_await edu_gateway::provider_sign_in::rejected(std::move(*answer));
    co_return support::fail(code(refused));
  }
  co_return std::move(*answer);
}

}  // namespace

// Works only for a listed provider that signs in through the browser; one that uses a key is
// refused as invalid input before the local service is contacted.
runtime::Task<support::Status> edu_provider_sign_in(::commands::CallingWebview webview, std::string id) {
  auto reached = reach_store(webview);
  if (!reached) co_return support::fail(reached.error());
  auto& [state, app, store] = *reached;
  auto listed = store.list();
  if (!listed) co_return support::fail(code(listed.error()));
  const auto it = std::ranges::find_if(*listed, [&](const providers::Listed& l) { return l.provider.id == id; });
  if (it == listed->end() || !it->provider.oauth()) co_return support::fail(std::string(codes::invalid_input));

  auto service = co_await ready_service(*app, kSignInReadyWait, state->config().clock);
  if (!service) co_return support::fail(std::string(codes::internal));
  auto client = platform::http::client(*app);
  if (!client) co_return support::fail(std::string(codes::internal));

  auto started = co_await plan_request(*client, *service, id, "authorize", kSignInRequestLimit);
  if (!started) co_return support::fail(started.error());
  auto body = co_await read_body(**started, kStartAnswerLimit);
  // A missing or oversized body is turned into a failed parse, so it ends in the same
  // EDU_OAUTH_FAILED as malformed JSON or an absent address. `url` points into `doc`, which must
  // therefore outlive it.
  const auto doc = body ? support::json::parse_strict(*body) : support::Result<Json>(support::fail("no body"));
  const Json* url = doc && doc->is_object() && doc->contains("url") ? &doc->at("url") : nullptr;
  if (!url || !url->is_string() || !url->get<std::string>().starts_with(kPlanSignInOrigin))
    co_return support::fail("EDU_OAUTH_FAILED");
  const auto address = url->get<std::string>();
  // Opening the browser runs on the blocking pool, so it does not hold a runtime thread. The
  // lambda copies the application pointer and the address and thus does not depend on this frame.
  auto opened = co_await runtime::blocking([app, address] { return sign_in_browser::open(*app, address); });
  if (!opened) co_return support::fail("EDU_OAUTH_FAILED");

  // Sent only after the browser has been opened, because the command waits here for up to 330 s
  // and could not open it meanwhile. Success is taken from the status alone; the body is not read.
  auto finished = co_await plan_request(*client, *service, id, "callback", kSignInCallbackWait);
  if (!finished) co_return support::fail(finished.error());
  co_await reload_engine(*app);
  co_return support::ok();
}

}  // namespace edu::session
