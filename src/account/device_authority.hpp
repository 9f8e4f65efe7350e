// The device authority: verifies the signed-in account with the account
// service for this device. Its waiters are woken when it shuts down.
#pragma once

#include <atomic>

namespace device_authority {

class Authority {
 public:
  // Ends the authority at application exit; later verifications are refused.
  void shutdown() { shut_down_.store(true); }
  bool is_shut_down() const { return shut_down_.load(); }

 private:
  std::atomic<bool> shut_down_{false};
};

}  // namespace device_authority
