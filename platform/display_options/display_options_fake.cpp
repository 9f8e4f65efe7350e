#include "platform/display_options/display_options_fake.hpp"

#include <vector>

namespace platform::display_options {

namespace {

class FakeWatch final : public DisplayOptions::Watch {
 public:
  FakeWatch(std::function<void()> forget) : forget_(std::move(forget)) {}
  ~FakeWatch() override { forget_(); }

 private:
  std::function<void()> forget_;
};

}  // namespace

bool FakeDisplayOptions::reduce_transparency() {
  std::lock_guard lock(state_->mutex);
  return state_->reduce;
}

std::unique_ptr<DisplayOptions::Watch> FakeDisplayOptions::watch(std::function<void()> changed) {
  std::lock_guard lock(state_->mutex);
  const auto id = state_->next++;
  state_->watchers.emplace(id, std::move(changed));
  return std::make_unique<FakeWatch>([state = state_, id] {
    std::lock_guard inner(state->mutex);
    state->watchers.erase(id);
  });
}

void FakeDisplayOptions::set_reduce_transparency(bool on) {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(state_->mutex);
    state_->reduce = on;
    for (const auto& [id, changed] : state_->watchers) told.push_back(changed);
  }
  for (const auto& changed : told) changed();
}

std::size_t FakeDisplayOptions::watches() const {
  std::lock_guard lock(state_->mutex);
  return state_->watchers.size();
}

}  // namespace platform::display_options
