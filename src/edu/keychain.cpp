/*
 * Keeps one remembered sign-in per service name in the platform's secret store, as a JSON object
 * with a user name and a token. The blocking store calls sit in plain functions; load, save and
 * remove run them on the blocking pool, while load_at_start calls the reader on its own thread.
 * Failures end in a warning or a plain "nothing remembered", not in an error for the caller.
 */
#include "src/edu/keychain.hpp"

#include "platform/secret_store/secret_store.hpp"
#include "src/account_store/license.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace edu::keychain {

namespace {

constexpr std::string_view kTarget = "ridavavoviz_lib::edu::keychain";
using platform::secret_store::Code;

// The store, or none after a warning: without one no item can be reached.
platform::secret_store::SecretStore* entry(const Store& store) {
  if (!store) support::log::warn(kTarget, "Edu keychain is unavailable", {{"error", "no secret store"}});
  return store.get();
}

// The calls themselves, on a thread of the blocking pool.

std::optional<Loaded> read_remembered(const Store& store, std::string_view service) {
  if (!entry(store)) return std::nullopt;
  auto data = store->read(service, kAccount);
  if (!data) {
    // A missing item is the normal case of nobody being remembered, so it is not logged.
    if (data.error().code != Code::item_not_found)
      support::log::warn(kTarget, "Edu keychain entry could not be read", {{"error", data.error().message}});
    return std::nullopt;
  }
  // Bounds what is parsed to 16,384 bytes and four levels; a larger or deeper item counts as
  // unreadable.
  auto parsed = support::json::parse_strict(data->expose(), {.max_bytes = 16 * 1024, .max_depth = 4});
  const bool shaped = parsed && parsed->is_object() && parsed->contains("username") &&
                      (*parsed)["username"].is_string() && parsed->contains("token") && (*parsed)["token"].is_string();
  if (!shaped) {
    support::log::warn(kTarget, "Edu keychain entry is unreadable", {});
    return std::nullopt;
  }
  auto& token_text = (*parsed)["token"].get_ref<std::string&>();
  support::Secret token(token_text);
  // Overwrites the copy inside the parsed JSON once the Secret has its own.
  std::fill(token_text.begin(), token_text.end(), '\0');
  const auto username = (*parsed)["username"].get<std::string>();
  auto normal = edu_gateway::account::username(username);
  // The stored name must already be in normal form. If normalising would change it, the item
  // counts as not remembered.
  if (!normal || *normal != username) return std::nullopt;
  auto bearer = edu_gateway::account::Bearer::from_stored(std::string(token.expose()));
  if (!bearer) return std::nullopt;
  return Loaded{username, std::move(*bearer)};
}

bool write_remembered(const Store& store, std::string_view service, std::string_view username,
                      const edu_gateway::account::Bearer& token) {
  support::json::OrderedJson item{{"username", std::string(username)}, {"token", std::string(token.expose())}};
  auto text = support::json::dump(item);
  auto& token_text = item["token"].get_ref<std::string&>();
  // Must come after the dump, which would otherwise write the zeros in place of the token.
  std::fill(token_text.begin(), token_text.end(), '\0');
  if (!text) return false;
  support::Secret data(*text);
  std::fill(text->begin(), text->end(), '\0');
  if (!entry(store)) return false;
  auto written = store->write(service, kAccount, data);
  if (!written) {
    support::log::warn(kTarget, "Edu keychain entry could not be saved", {{"error", written.error().message}});
    return false;
  }
  return true;
}

void delete_remembered(const Store& store, std::string_view service) {
  if (!entry(store)) return;
  auto removed = store->remove(service, kAccount);
  if (!removed && removed.error().code != Code::item_not_found)
    support::log::warn(kTarget, "Edu keychain entry could not be deleted", {{"error", removed.error().message}});
}

}  // namespace

runtime::Task<std::optional<Loaded>> load(Store store, std::string service) {
  // Capturing by reference works because the parameters live in this coroutine's frame until the
  // await ends.
  auto work = runtime::blocking([&] { return read_remembered(store, service); });
  co_return co_await std::move(work);
}

runtime::Task<bool> save(Store store, std::string service, std::string username,
                         const edu_gateway::account::Bearer& token) {
  // The token is the caller's own object, so it has to outlive the await; complete() holds it
  // through its shared pointer.
  auto work = runtime::blocking([&] { return write_remembered(store, service, username, token); });
  co_return co_await std::move(work);
}

runtime::Task<void> remove(Store store, std::string service) {
  auto work = runtime::blocking([&] { delete_remembered(store, service); });
  co_await std::move(work);
}

// Blocks the calling thread during the read, for a start-up that needs the answer at once.
std::optional<Loaded> load_at_start(const Store& store, std::string_view service) {
  return read_remembered(store, service);
}

Store secrets_of(host::App& app) { return license::storage_of(app).secrets; }

}  // namespace edu::keychain
