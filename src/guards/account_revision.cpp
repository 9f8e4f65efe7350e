#include "src/guards/account_revision.hpp"

namespace license {

void PoisonMutex::Guard::release() {
  auto* m = std::exchange(mutex_, nullptr);
  if (!m) return;
  {
    std::lock_guard state(m->state_);
    if (std::uncaught_exceptions() > exceptions_) m->poisoned_ = true;
    m->owner_ = {};
  }
  m->mutex_.unlock();
}

bool PoisonMutex::held_here() {
  std::lock_guard state(state_);
  return owner_ == std::this_thread::get_id();
}

// With `mutex_` taken: becomes its owner, unless it is poisoned (then lets go).
bool PoisonMutex::claim() {
  bool poisoned;
  {
    std::lock_guard state(state_);
    poisoned = poisoned_;
    if (!poisoned) owner_ = std::this_thread::get_id();
  }
  if (poisoned) mutex_.unlock();
  return !poisoned;
}

std::optional<PoisonMutex::Guard> PoisonMutex::lock() {
  if (held_here()) return std::nullopt;
  mutex_.lock();
  if (!claim()) return std::nullopt;
  return std::optional<Guard>(std::in_place, *this);
}

std::expected<PoisonMutex::Guard, PoisonMutex::Refusal> PoisonMutex::try_lock() {
  if (held_here() || !mutex_.try_lock()) return std::unexpected(Refusal::busy);
  if (!claim()) return std::unexpected(Refusal::poisoned);
  return std::expected<Guard, Refusal>(std::in_place, *this);
}

}  // namespace license
