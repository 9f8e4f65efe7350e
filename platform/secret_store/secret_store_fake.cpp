/*
 * Plays a keyring in memory so that tests can steer its answers and its delays. The read, write
 * and remove calls pass through one scripted step before they touch the items, and one mutex
 * guards items, scripts and records alike. A single condition variable serves both directions: a
 * held call announces that it waits, and a release wakes it.
 */
#include "platform/secret_store/secret_store_fake.hpp"

namespace platform::secret_store {

void FakeSecretStore::fail(Op op, Code code) {
  std::lock_guard lock(mutex_);
  failures_[op] = code;
}

void FakeSecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void FakeSecretStore::hold(Op op) {
  std::lock_guard lock(mutex_);
  held_.insert(op);
}

void FakeSecretStore::release() {
  {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  // One condition variable is shared by held calls and by tests in `await_held`, so all are woken
  // and each checks its own condition again.
  changed_.notify_all();
}

bool FakeSecretStore::await_held(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count covers every kind of call together: one held read and one held write satisfy a count
  // of 2.
  return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
}

void FakeSecretStore::put(const std::string& service, const std::string& account, std::string password) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign({service, account}, support::Secret(password));
}

std::optional<std::string> FakeSecretStore::peek(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find({service, account});
  if (found == items_.end()) return std::nullopt;
  return std::string(found->second.expose());
}

std::size_t FakeSecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::vector<FakeSecretStore::Call> FakeSecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Needs `lock` to own the mutex and returns with it owned, so the caller goes on to the items
// under the same lock. While a call is held the wait gives the mutex up, which lets the test
// script, inspect or release the store meanwhile.
std::optional<Failure> FakeSecretStore::scripted(std::unique_lock<std::mutex>& lock, Op op, std::string_view service,
                                                 std::string_view account) {
  // Recorded before the wait, so a test sees a held call in `calls` while it is still blocked.
  calls_.push_back({op, std::string(service), std::string(account)});
  if (held_.contains(op)) {
    ++waiting_;
    // Wakes a test blocked in `await_held`, whose condition depends on the count just raised.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.contains(op); });
    --waiting_;
  }
  // Looked up after the wait: a failure scripted while the call was held still applies to it.
  auto found = failures_.find(op);
  if (found == failures_.end()) return std::nullopt;
  return Failure{found->second, "the scripted secret store failure"};
}

Outcome<support::Secret> FakeSecretStore::read_item(std::string_view service, std::string_view account) {
  std::unique_lock lock(mutex_);
  if (auto failure = scripted(lock, Op::read, service, account)) return std::unexpected(std::move(*failure));
  auto found = items_.find({std::string(service), std::string(account)});
  if (found == items_.end()) return std::unexpected(Failure{Code::item_not_found, "no such item"});
  return found->second;
}

Outcome<void> FakeSecretStore::write_item(std::string_view service, std::string_view account,
                                          const support::Secret& password) {
  std::unique_lock lock(mutex_);
  if (auto failure = scripted(lock, Op::write, service, account)) return std::unexpected(std::move(*failure));
  items_.insert_or_assign({std::string(service), std::string(account)}, password);
  return {};
}

Outcome<void> FakeSecretStore::remove_item(std::string_view service, std::string_view account) {
  std::unique_lock lock(mutex_);
  if (auto failure = scripted(lock, Op::remove, service, account)) return std::unexpected(std::move(*failure));
  if (items_.erase({std::string(service), std::string(account)}) == 0)
    return std::unexpected(Failure{Code::item_not_found, "no such item"});
  return {};
}

}  // namespace platform::secret_store
