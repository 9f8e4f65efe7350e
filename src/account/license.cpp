/*
 * Keeps the account token and its revision in one process-wide vault. `initialize` reads the store
 * file once, and the other functions then work on the vault in memory. Each change of the token
 * draws a new random revision, so a holder of an old revision can tell that the account was
 * replaced. A load error stays in the vault and makes revision queries, guarded actions and new
 * tokens fail with its text.
 */
#include "src/account/license.hpp"

#include <filesystem>

#include "host/app.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"

namespace license {

namespace {

constexpr std::size_t kMaxStoreBytes = 1 << 20;

// Lock order is `write_lock` first, then `mutex`. Neither is recursive, so an action run by
// `with_current_revision` may call `current_revision`, which takes just `mutex`, but not
// `store_account_token` or `clear_account_token`.
struct Vault {
  std::mutex write_lock;  // the account-write lock
  std::mutex mutex;       // the fields below
  bool loaded = false;
  std::optional<std::string> error;
  std::optional<support::Secret> token;
  std::string revision;
};

Vault& vault() {
  static Vault v;
  return v;
}

}  // namespace

void initialize(host::App& app) {
  auto& v = vault();
  std::lock_guard lock(v.mutex);
  if (v.loaded) return;
  // Set before reading, so a failed load is not tried again by a later call.
  v.loaded = true;
  const auto path = app.dirs().app_data / std::string(kStoreFile);
  std::error_code ec;
  // A missing file sets no error code and means signed out; a code here means the file's state
  // could not be determined.
  if (!std::filesystem::exists(path, ec)) {
    if (ec) v.error = std::string(kStoreUnavailable);
    return;
  }
  const auto text = support::files::read_private(path, kMaxStoreBytes);
  if (!text) {
    v.error = std::string(kStoreUnavailable);
    return;
  }
  const auto data = support::json::parse_strict(*text);
  if (!data || !data->is_object()) {
    v.error = std::string(kStoreInvalid);
    return;
  }
  const auto found = data->find("licenseToken");
  if (found == data->end()) return;
  if (!found->is_string()) {
    v.error = std::string(kStoreInvalid);
    return;
  }
  // An empty token counts as signed out, not as an invalid store.
  if (found->get_ref<const std::string&>().empty()) return;
  v.token.emplace(found->get_ref<const std::string&>());
  // The revision is not read from the file: the same token gets a different one in each process.
  v.revision = support::crypto::uuid_v4();
}

support::Result<std::optional<std::string>> current_revision() {
  auto& v = vault();
  std::lock_guard lock(v.mutex);
  if (v.error) return support::fail(*v.error);
  if (!v.token) return std::optional<std::string>();
  return std::optional<std::string>(v.revision);
}

support::Result<std::string> store_account_token(support::Secret token) {
  auto& v = vault();
  auto write = detail::account_write_lock();
  std::lock_guard lock(v.mutex);
  if (v.error) return support::fail(*v.error);
  if (token.expose().empty()) return support::fail("The account token is empty");
  v.token.emplace(std::move(token));
  v.revision = support::crypto::uuid_v4();
  return v.revision;
}

void clear_account_token() {
  auto& v = vault();
  auto write = detail::account_write_lock();
  std::lock_guard lock(v.mutex);
  v.token.reset();
  // Also renewed on clearing, so the revision of the forgotten account cannot match again.
  v.revision = support::crypto::uuid_v4();
}

namespace detail {

std::unique_lock<std::mutex> account_write_lock() { return std::unique_lock(vault().write_lock); }

std::optional<std::string> refusal_for(std::string_view expected) {
  auto& v = vault();
  std::lock_guard lock(v.mutex);
  if (v.error) return *v.error;
  // The token is checked too, because a revision is present even after the account was cleared.
  if (!v.token || v.revision != expected) return std::string(kAccountChanged);
  return std::nullopt;
}

}  // namespace detail

void reset_for_tests() {
  auto& v = vault();
  auto write = detail::account_write_lock();
  std::lock_guard lock(v.mutex);
  v.loaded = false;
  v.error.reset();
  v.token.reset();
  v.revision.clear();
}

}  // namespace license
