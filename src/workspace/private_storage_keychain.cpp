/*
 * Finds the workspace key in a WorkspaceKeyStore or, when the caller allows it, makes one and
 * stores it. Store statuses become user-facing text through `message`, for the look-up and the
 * addition alike. The fake store at the end keeps its items in a map behind a mutex and lets tests
 * force a status.
 */
#include "src/workspace/private_storage_keychain.hpp"

#include <algorithm>

#include "support/crypto.hpp"

namespace private_storage::keychain {

namespace {

// Upper-case digits pass too, although keys made here are lower-case. 32 bytes give exactly the 64
// characters required.
bool is_key(std::string_view data) {
  return data.size() == 64 && std::all_of(data.begin(), data.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The assign grows the string to its full capacity without reallocating, so bytes beyond the old
// length are overwritten as well. The string is left full of zeros, not empty.
void wipe(std::string& bytes) {
  std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.assign(bytes.capacity(), '\0');
  std::fill(bytes.begin(), bytes.end(), '\0');
}

}  // namespace

std::string message(StoreStatus status) {
  switch (status) {
    case kUserCanceled:
      return "Keychain access was canceled. Your account is still signed in and your encrypted data is unchanged. "
             "Retry opening your workspace when you are ready.";
    case kAuthFailed:
      return "macOS did not authorize access to your workspace key. Retry opening your workspace and complete the "
             "macOS Keychain prompt. Use your Mac login password, not your Google or GitHub password.";
    case kInteractionNotAllowed:
    case kInteractionRequired:
      return "macOS could not show the Keychain prompt. Unlock your Mac, return to Orvella, then retry opening your "
             "workspace.";
    case kNotAvailable:
      return "The macOS Keychain is unavailable. Unlock your login keychain, then retry opening your workspace. Your "
             "encrypted data is unchanged.";
    case kItemNotFound:
      return "The key for this encrypted workspace was not found in your macOS Keychain. Restore the original "
             "Keychain before retrying. Your encrypted data is unchanged.";
    // kDuplicateItem has no case of its own and ends up here.
    default:
      return "Orvella could not access your workspace key in the macOS Keychain. Retry opening your workspace. Your "
             "account and encrypted data have been kept.";
  }
}

support::Result<support::Secret> keychain(WorkspaceKeyStore& store, std::string_view service, std::string_view account,
                                          bool may_create) {
  auto found = store.find(service, account);
  if (found) {
    // A malformed stored key is refused even when `may_create` is set; it is never replaced by a
    // new one.
    if (!is_key(found->expose())) return support::fail(std::string(kKeyInvalid));
    return std::move(*found);
  }
  // Only a definite "not found" may lead to a new key. After a cancelled prompt, for example, a
  // key may well exist, and a different one could not open the encrypted image.
  if (found.error() != kItemNotFound || !may_create) return support::fail(message(found.error()));
  auto random = support::crypto::random_bytes(32);
  if (!random) return support::fail(std::string(kCannotGenerate));
  std::string hex = support::crypto::hex_encode(*random);
  wipe(*random);
  support::Secret key(hex);
  wipe(hex);
  const StoreStatus added = store.add(service, account, key);
  // The new key is returned only once it is stored. If another caller added one since the look-up,
  // this fails and a later call finds that item.
  if (added != kSuccess) return support::fail(message(added));
  return key;
}

// ---- the fake ----

std::expected<support::Secret, StoreStatus> FakeKeyStore::find(std::string_view service, std::string_view account) {
  // Runs before the mutex is taken, so the callback may itself call methods of this store without
  // deadlocking.
  if (during_find) during_find();
  std::lock_guard lock(mutex_);
  calls_.push_back({"find", std::string(service), std::string(account)});
  if (find_status) return std::unexpected(*find_status);
  const auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::unexpected(kItemNotFound);
  return support::Secret(it->second);
}

StoreStatus FakeKeyStore::add(std::string_view service, std::string_view account, const support::Secret& data) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"add", std::string(service), std::string(account)});
  if (add_status) return *add_status;
  // emplace leaves an existing item as it was, whereas `put` overwrites it.
  auto [it, inserted] =
      items_.emplace(std::pair{std::string(service), std::string(account)}, std::string(data.expose()));
  return inserted ? kSuccess : kDuplicateItem;
}

void FakeKeyStore::put(std::string service, std::string account, std::string data) {
  std::lock_guard lock(mutex_);
  items_[{std::move(service), std::move(account)}] = std::move(data);
}

std::optional<std::string> FakeKeyStore::item(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeKeyStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::vector<FakeKeyStore::Call> FakeKeyStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace private_storage::keychain
