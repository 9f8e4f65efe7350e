// The workspace key: a random passphrase made together with an account's
// encrypted image and kept in the secret store as a generic password (service:
// the workspace identifier followed by ".private-storage.v1", account: the
// account identifier). It is never written anywhere else.
//
// The store is reached through `WorkspaceKeyStore`, the two calls this module
// makes of the system's secret store, answering the store's status codes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/secret.hpp"

namespace private_storage::keychain {

// The secret store's status codes that this module tells apart.
using StoreStatus = std::int32_t;
inline constexpr StoreStatus kSuccess = 0;
inline constexpr StoreStatus kUserCanceled = -128;
inline constexpr StoreStatus kAuthFailed = -25293;
inline constexpr StoreStatus kInteractionNotAllowed = -25308;
inline constexpr StoreStatus kInteractionRequired = -25315;
inline constexpr StoreStatus kNotAvailable = -25291;
inline constexpr StoreStatus kItemNotFound = -25300;
inline constexpr StoreStatus kDuplicateItem = -25299;

inline constexpr std::string_view kServiceSuffix = ".private-storage.v1";
inline constexpr std::string_view kKeyInvalid = "Private storage key is invalid";
inline constexpr std::string_view kCannotGenerate = "Cannot generate private storage key";

class WorkspaceKeyStore {
 public:
  virtual ~WorkspaceKeyStore() = default;
  // The generic password's data, or the store's status (never kSuccess).
  virtual std::expected<support::Secret, StoreStatus> find(std::string_view service, std::string_view account) = 0;
  // Adds a generic password with only its service, account and data.
  virtual StoreStatus add(std::string_view service, std::string_view account, const support::Secret& data) = 0;
};

// The message for a store status (the same table for the look-up and the addition).
std::string message(StoreStatus status);

// The workspace key of (service, account). A missing item is created only when
// `may_create`: 32 random bytes as 64 lower-case hexadecimal characters.
support::Result<support::Secret> keychain(WorkspaceKeyStore& store, std::string_view service, std::string_view account,
                                          bool may_create);

// A store that tests script: items by (service, account), a status to answer
// instead, and every call recorded.
class FakeKeyStore final : public WorkspaceKeyStore {
 public:
  struct Call {
    std::string operation;  // "find" or "add"
    std::string service;
    std::string account;
    bool operator==(const Call&) const = default;
  };
  std::expected<support::Secret, StoreStatus> find(std::string_view service, std::string_view account) override;
  StoreStatus add(std::string_view service, std::string_view account, const support::Secret& data) override;

  void put(std::string service, std::string account, std::string data);
  std::optional<std::string> item(const std::string& service, const std::string& account) const;
  std::size_t size() const;
  std::vector<Call> calls() const;
  // Answered by the next find (and add) instead of looking at the items.
  std::optional<StoreStatus> find_status, add_status;
  // Runs inside find, before it answers (a test looks at the start-up phase there).
  std::function<void()> during_find;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::vector<Call> calls_;
};

}  // namespace private_storage::keychain
