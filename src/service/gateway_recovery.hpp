// Recovery of the local service's model connection.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/commands/named_type.hpp"
#include "support/secret.hpp"

namespace gateway_recovery {

struct ConnectionRecovery : named_type::Opaque {};

// Managed state of the model-connection recovery, registered at rest.
struct Recovery {
  bool running = false;

  // Moves the generation on and forgets a remembered recovery, so that
  // recovery work begun for earlier credentials cannot complete. Its lock is a
  // leaf: nothing else is locked while it is held, and it is never taken while
  // the account-write lock is held.
  void forget_pending() {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->pending.reset();
  }
  std::uint64_t generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
  }

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::optional<std::string> pending;  // the fingerprint of a rejected gateway token
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The form in which the local service reports gateway tokens: the lower-case
// hexadecimal SHA-256 of the token's bytes.
std::string fingerprint(std::string_view token);

// The native gateway secret: two random UUIDs joined, made on first use and
// kept for the life of the process. The local service receives it at every
// start; it is never logged.
const support::Secret& secret();

}  // namespace gateway_recovery
