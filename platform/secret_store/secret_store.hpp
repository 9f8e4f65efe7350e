// The secret store: generic password items named by a service and an account,
// as the application keeps its tokens and keys. One item per (service,
// account); the password is opaque bytes.
//
//   auto token = store.read("edu.orvella.desk.account-store.v1", "licenseToken");
//   if (!token && token.error().code == Code::item_not_found) ...  // nothing stored
//
// Every answer carries one of the status codes below; "item not found" is a
// code of its own, so callers tell an absent item from a store that failed.
// A store that cannot be reached fails: nothing ever falls back to a plain file.
//
// A call may wait as long as the student takes to answer the keyring, so tasks
// reach the store only from the blocking pool (`co_await runtime::blocking(...)`);
// a call made on a runtime thread is refused with not_available before the
// backend sees it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/secret.hpp"

namespace platform::secret_store {

// The status of a call (the values of the platform's own status codes).
enum class Code : int {
  success = 0,
  item_not_found = -25300,
  duplicate_item = -25299,
  interaction_not_allowed = -25308,
  not_available = -25291,  // the store cannot be reached or refused the call
  bad_parameter = -50,
};

struct Failure {
  Code code = Code::not_available;
  std::string message;  // never holds a password
};

template <class T>
using Outcome = std::expected<T, Failure>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The password of the item; item_not_found when there is none.
  Outcome<support::Secret> read(std::string_view service, std::string_view account);
  // Adds the item, or replaces the password of the existing one.
  Outcome<void> write(std::string_view service, std::string_view account, const support::Secret& password);
  // Deletes the item; item_not_found when there was none.
  Outcome<void> remove(std::string_view service, std::string_view account);

 protected:
  // Called with a non-empty service and account.
  virtual Outcome<support::Secret> read_item(std::string_view service, std::string_view account) = 0;
  virtual Outcome<void> write_item(std::string_view service, std::string_view account,
                                   const support::Secret& password) = 0;
  virtual Outcome<void> remove_item(std::string_view service, std::string_view account) = 0;
};

}  // namespace platform::secret_store
