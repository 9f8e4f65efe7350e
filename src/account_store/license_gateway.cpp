/*
 * Keeps the gateway token of the signed-in account: reads it, judges whether it can be reused,
 * fetches a new one and stores it. A refresh waits for its turn, captures the credentials under
 * the account-write lock and returns a stored token that has enough time left. Otherwise it sends
 * the request with no store lock held, then takes the account-write lock again and accepts the
 * answer only if the account is still the same. Readers and refreshes answer a failure with no
 * token, while the save functions return a status.
 */
#include "src/account_store/license_gateway.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/secret_store/secret_store.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/device_authority.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/net/http_client.hpp"
#include "support/runtime.hpp"

namespace license {

namespace {

namespace log = support::log;
namespace http = support::http;
using support::Secret;

bool valid_form(std::string_view token) { return license_vault::visible_ascii(token, license_vault::kMaxGatewayToken); }

void wipe(std::string& text) {
  // Unlike a plain memset of a buffer that is not read again, OPENSSL_cleanse is not optimized
  // away.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// One refresh at a time. A second refresh waits here for the first to end;
// no lock is held while it waits or while the request is out.
class Turn {
 public:
  Turn() {
    std::unique_lock lock(mutex());
    // The predicate is tested again after each wake-up, so a spurious one does not let two
    // refreshes run together.
    idle().wait(lock, [] { return !busy(); });
    busy() = true;
  }
  ~Turn() {
    {
      std::lock_guard lock(mutex());
      busy() = false;
    }
    // One waiter is enough, since only one can have the next turn, and that one wakes the next
    // when it ends.
    idle().notify_one();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& idle() {
    static std::condition_variable c;
    return c;
  }
  static bool& busy() {
    static bool b = false;
    return b;
  }
};

// The request, on a thread of its own through the application's client.
std::optional<Secret> request(const GatewayService& service, const gateway::Context& context) {
  if (!service.client) return std::nullopt;
  auto authorities = http::Authorities::read(service.extra_ca_file);
  if (!authorities) return std::nullopt;
  http::Request r;
  r.authorities = std::move(*authorities);
  r.method = "POST";
  r.url = service.origin + "/api/desktop/gateway-token";
  r.headers.emplace_back("x-license-token", context.license_token.expose(), true);
  r.headers.emplace_back("x-device-id", context.device_id, true);
  r.headers.emplace_back("User-Agent", device_authority::kUserAgent);
  r.total_limit = std::chrono::seconds(10);
  r.max_body = kMaxGatewayAnswer;
  auto answer = runtime::block_on(service.client->fetch(std::move(r)));
  if (!answer) return std::nullopt;
  // Clears the body, which holds the token, on every way out below, including failed parsing and
  // exceptions.
  struct Wipe {
    std::string& body;
    ~Wipe() { wipe(body); }
  } wiped{answer->body};
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    log::warn(kLogTarget, "Gateway token refresh rejected", {{"status", status}});
    return std::nullopt;
  }
  if (auto length = answer->head.first("content-length")) {
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    // A declared length above the limit is refused, and so is a number too large for 64 bits. A
    // value that is no number, such as "abc", gives invalid_argument and is ignored.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > kMaxGatewayAnswer))
      return std::nullopt;
  }
  auto parsed = support::json::parse_strict(answer->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<Secret> out;
  auto found = parsed->find("gateway_token");
  if (found != parsed->end() && found->is_string()) {
    auto& text = found->get_ref<std::string&>();
    if (valid_form(text)) out.emplace(text);
    // The parsed JSON has its own copy of the token besides the body, so it is cleared too, even
    // when the form was refused.
    wipe(text);
  }
  return out;
}

std::optional<Secret> request_on_thread(const GatewayService& service, const gateway::Context& context) {
  std::optional<Secret> fresh;
  try {
    std::thread worker([&] {
      // An exception that left the thread's function would end the process through std::terminate.
      try {
        fresh = request(service, context);
      } catch (...) {
        fresh.reset();  // an abnormal end counts as no fresh token
      }
    });
    // The join makes the worker's result visible to this thread without a lock, and keeps the
    // variables captured by reference alive while the worker uses them.
    worker.join();
  } catch (const std::system_error&) {
    return std::nullopt;  // the thread could not be started
  }
  return fresh;
}

}  // namespace

// ---- storage ----

std::optional<Secret> stored_gateway(const Storage& storage) {
  // May rewrite the store file, so both callers here hold the account-write lock. The file is
  // consulted only when the secret store has no item; an item outside the valid form gives none
  // without a look at the file.
  if (!storage.secrets) return std::nullopt;
  auto item = storage.secrets->read(storage.service, kGatewayTokenItem);
  if (item) {
    if (!valid_form(item->expose())) return std::nullopt;
    return std::move(*item);
  }
  if (item.error().code != platform::secret_store::Code::item_not_found) return std::nullopt;
  auto text = support::files::read_private(storage.file, kMaxStoreBytes);
  if (!text) return std::nullopt;
  auto data = support::json::parse_strict(*text);
  wipe(*text);
  if (!data || !data->is_object()) return std::nullopt;
  auto legacy = data->find(std::string(kGatewayTokenItem));
  if (legacy == data->end() || !legacy->is_string()) return std::nullopt;
  Secret token(legacy->get_ref<const std::string&>());
  wipe(legacy->get_ref<std::string&>());
  // The key is taken out of the file only once the secret store has the token. If that write
  // fails, the file stays as it was, since only the copy in memory was cleared, and the next call
  // tries again. A failed file write is ignored because the item is now found first.
  if (storage.secrets->write(storage.service, kGatewayTokenItem, token)) {
    data->erase(std::string(kGatewayTokenItem));
    if (auto bytes = support::json::dump(*data)) (void)support::files::write_atomic(storage.file, *bytes);
  }
  if (!valid_form(token.expose())) return std::nullopt;
  return token;
}

support::Status persist_gateway(const Storage& storage, const Secret& token) {
  if (!storage.secrets || !storage.secrets->write(storage.service, kGatewayTokenItem, token))
    return support::fail(std::string(kGatewayNotSaved));
  return support::ok();
}

std::optional<Secret> get_gateway_token() {
  auto held = write_lock().lock();
  if (!held) return std::nullopt;
  {
    auto v = vault();
    // The capture serves only as a test: a stored gateway token is not given out without usable
    // account credentials. The store's lock ends with this block, before the secret store is read.
    if (!v || !gateway::Context::capture(**v)) return std::nullopt;
  }
  auto storage = loaded_storage();
  if (!storage) return std::nullopt;
  return stored_gateway(*storage);
}

GatewayService gateway_service_of(host::App& app) {
  GatewayService out;
  if (auto services = account_services::of(app)) {
    out.origin = (*services)->origin;
    out.extra_ca_file = (*services)->extra_ca_file;
  }
  out.client = platform::http::client(app);
  return out;
}

// ---- the refresh ----

namespace gateway {

// The caller passes a locked vault, so revision, token and device id come from the same moment.
// Unusable credentials and a signed-out store both give none.
std::optional<Context> Context::capture(const license_vault::Vault& vault) {
  auto credentials = vault.credentials();
  if (!credentials || !*credentials) return std::nullopt;
  return Context{vault.revision(), std::move((*credentials)->license_token), std::move((*credentials)->device_id)};
}

std::optional<Secret> Context::complete(std::optional<Secret> previous, std::optional<Secret> fresh) const {
  {
    auto v = vault();
    if (!v) return std::nullopt;
    const auto& vault = **v;
    // Any difference drops both tokens, because `previous` also belongs to the account that was
    // captured. The block ends before save, which locks the store again.
    const bool unchanged = vault.revision() == revision && vault.settled && vault.license_token &&
                           *vault.license_token == license_token && vault.device_id == device_id;
    if (!unchanged) return std::nullopt;
  }
  // A fresh token is returned only if it could be saved. Otherwise the previous one serves: when
  // the request fails, a stored token with too little time left is still returned.
  if (fresh && valid_form(fresh->expose()) && save(revision, *fresh)) return fresh;
  if (previous && valid_form(previous->expose())) return previous;
  return std::nullopt;
}

// Relies on the caller's account-write lock: the store's own lock is released after the check, and
// only the former keeps the revision from changing before the token is written.
support::Status save(std::string_view expected, const Secret& token) {
  {
    auto v = TRY(vault());
    if (v->revision() != expected || !v->settled || !v->license_token)
      return support::fail(std::string(kGatewayChanged));
  }
  if (!valid_form(token.expose())) return support::fail(std::string(kInvalidGateway));
  auto storage = loaded_storage();
  if (!storage) return support::fail(std::string(kGatewayNotSaved));
  return persist_gateway(*storage, token);
}

std::string fingerprint(std::string_view token) { return support::crypto::sha256_hex(token); }

// Reads the "exp" claim from the second part of a token divided by dots: of "aaa.bbb.ccc" it
// decodes "bbb", and with no second dot it takes the whole rest. The number is returned unscaled,
// and refresh_gateway_token compares it with a clock in milliseconds.
std::optional<long long> expiry_ms(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  rest = rest.substr(0, rest.find('.'));
  auto decoded = support::crypto::base64url_decode(rest);
  if (!decoded) return std::nullopt;
  auto claims = support::json::parse_strict(*decoded);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end()) return std::nullopt;
  if (exp->is_number_unsigned()) {
    const auto value = exp->get<std::uint64_t>();
    // A larger value would turn negative in the cast, so it counts as no expiry.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(value);
  }
  if (exp->is_number_integer()) return exp->get<long long>();
  return std::nullopt;
}

}  // namespace gateway

std::optional<Secret> refresh_gateway_token(const GatewayService& service, std::optional<std::string> rejected,
                                            std::optional<std::string> expected_revision) {
  // Taken before the account-write lock, so a refresh that waits for its turn does not block
  // account writes.
  Turn turn;
  std::optional<gateway::Context> context;
  std::optional<Secret> previous;
  {
    auto held = write_lock().lock();
    if (!held) return std::nullopt;
    {
      auto v = vault();
      if (!v) return std::nullopt;
      if (expected_revision && (*v)->revision() != *expected_revision) return std::nullopt;
      context = gateway::Context::capture(**v);
      if (!context) return std::nullopt;
    }
    auto storage = loaded_storage();
    if (!storage) return std::nullopt;
    auto stored = stored_gateway(*storage);
    // If two callers were refused with token A and the first has since stored B, the second finds
    // that B has another fingerprint and returns it without a request. If A is still stored,
    // `previous` stays empty, so the rejected token cannot come back from complete.
    if (rejected) {
      // Another refresh may have replaced the rejected token already.
      if (stored && gateway::fingerprint(stored->expose()) != *rejected) return stored;
    } else if (stored) {
      const auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(service.clock->wall_now().time_since_epoch()).count();
      const auto exp = gateway::expiry_ms(stored->expose());
      // With a margin count of 60000 and a clock at 1000000, an expiry of 1060000 is reused and
      // 1059999 is refreshed. A token without a readable expiry is refreshed each time, and a
      // clock before 1970 counts as 0.
      if (exp && *exp >= std::max<long long>(now, 0) + kReuseMargin.count()) return stored;
      previous = std::move(stored);
    }
  }
  log::info(kLogTarget, "Refreshing device gateway authorization", {{"rejected", rejected.has_value()}});
  // The account may change while the request is out, as no store lock is held; complete compares
  // it with the captured context afterwards.
  auto fresh = request_on_thread(service, *context);
  auto held = write_lock().lock();
  if (!held) return std::nullopt;
  return context->complete(std::move(previous), std::move(fresh));
}

std::optional<Secret> refresh_gateway_token(host::App& app, std::optional<std::string> rejected,
                                            std::optional<std::string> expected_revision) {
  return refresh_gateway_token(gateway_service_of(app), std::move(rejected), std::move(expected_revision));
}

support::Status save_gateway_token_if_current(Secret gateway_token, std::string expected_revision) {
  // Taken here because gateway::save expects its caller to hold it from the revision check to the
  // write.
  auto held = write_lock().lock();
  if (!held) return support::fail(std::string(kStoreUnavailable));
  return gateway::save(expected_revision, gateway_token);
}

}  // namespace license
