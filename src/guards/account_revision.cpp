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

PoisonMutex& write_lock() {
  static PoisonMutex lock;
  return lock;
}

namespace {

std::mutex revisions_mutex;
std::shared_ptr<Revisions> registered_revisions;

std::shared_ptr<Revisions> revisions() {
  std::lock_guard lock(revisions_mutex);
  return registered_revisions;
}

}  // namespace

void register_revisions(std::shared_ptr<Revisions> revisions) {
  std::lock_guard lock(revisions_mutex);
  registered_revisions = std::move(revisions);
}

support::Result<std::optional<std::string>> current_revision() {
  auto store = revisions();
  if (!store) return support::fail(std::string(kNotInitialized));
  return store->current();
}

namespace detail {

std::optional<std::string> refusal_for(std::string_view expected, std::string_view changed) {
  auto store = revisions();
  if (!store) return std::string(kNotInitialized);
  return store->refusal_for(expected, changed);
}

std::optional<std::string> try_refusal_for(std::string_view expected) {
  auto store = revisions();
  if (!store) return std::string(kNotInitialized);
  return store->try_refusal_for(expected);
}

}  // namespace detail

}  // namespace license
