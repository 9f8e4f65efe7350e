// The display options as tests script them.
#pragma once

#include <map>
#include <mutex>

#include "platform/display_options/display_options.hpp"

namespace platform::display_options {

// A setting the test turns; a change reaches every live watch at once, on the
// test's thread.
class FakeDisplayOptions final : public DisplayOptions {
 public:
  bool reduce_transparency() override;
  std::unique_ptr<Watch> watch(std::function<void()> changed) override;

  void set_reduce_transparency(bool on);
  // How many watches are live.
  std::size_t watches() const;

 private:
  struct State {
    mutable std::mutex mutex;
    bool reduce = false;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::function<void()>> watchers;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform::display_options
