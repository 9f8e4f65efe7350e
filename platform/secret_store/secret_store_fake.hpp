// An in-memory secret store for tests: keeps items in a map, records every
// call, fails the calls that a test scripts to fail, and holds the calls that a
// test scripts to wait (as a keyring waits for the student to unlock it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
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
  // Scripting: every later call of `op` is recorded and then waits until
  // `release`.
  void hold(Op op);
  // Lets every waiting call go on; nothing is held any more.
  void release();
  // Blocks until `count` calls wait in the store; false when `limit` passed first.
  bool await_held(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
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
  // Records the call, waits while its kind is held, then gives the scripted failure.
  std::optional<Failure> scripted(std::unique_lock<std::mutex>& lock, Op op, std::string_view service,
                                  std::string_view account);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<Op> held_;
  std::size_t waiting_ = 0;
  std::map<std::pair<std::string, std::string>, support::Secret> items_;
  std::map<Op, Code> failures_;
  std::vector<Call> calls_;
};

}  // namespace platform::secret_store
