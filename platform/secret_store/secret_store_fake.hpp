// An in-memory secret store for tests: keeps items in a map, records every
// call, and fails the calls that a test scripts to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store/secret_store.hpp"

namespace platform::secret_store {

class FakeSecretStore final : public SecretStore {
 public:
  enum class Op { read, write, remove };
  struct Call {
    Op op;
    std::string service;
    std::string account;
    bool operator==(const Call&) const = default;
  };

  // Scripting: every later call of `op` fails with `code` (until cleared).
  void fail(Op op, Code code);
  void clear_failures();
  // Direct access to the items, bypassing the failures and the record.
  void put(const std::string& service, const std::string& account, std::string password);
  std::optional<std::string> peek(const std::string& service, const std::string& account) const;
  std::size_t size() const;

  std::vector<Call> calls() const;

 protected:
  Outcome<support::Secret> read_item(std::string_view service, std::string_view account) override;
  Outcome<void> write_item(std::string_view service, std::string_view account,
                           const support::Secret& password) override;
  Outcome<void> remove_item(std::string_view service, std::string_view account) override;

 private:
  std::optional<Failure> scripted(Op op, std::string_view service, std::string_view account);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, support::Secret> items_;
  std::map<Op, Code> failures_;
  std::vector<Call> calls_;
};

}  // namespace platform::secret_store
