// A browser for tests: records every address it was asked to open, fails when
// the test says so, and lets a test wait for an address to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/browser/browser.hpp"

namespace platform::browser {

class FakeBrowser final : public Browser {
 public:
  // Every later open fails with `error` (none: succeeds again); a failed open
  // is recorded all the same.
  void fail_with(std::optional<std::string> error);
  std::vector<std::string> opened() const;
  // The address of open number `index` (from 0), waiting at most `limit` for it.
  std::optional<std::string> wait_opened(std::size_t index,
                                         std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

  support::Status open(const std::string& url) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

}  // namespace platform::browser
