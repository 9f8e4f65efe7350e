// The account revision guard: work that must run only while the signed-in
// account is still the one it started under takes the account-write lock and
// checks the current revision under it. The lock is this process's one
// account-write lock; the revision is the account store's
// (src/account_store/license), which the guard asks through `Revisions`: the
// application's assembly registers the store's answers, and until then every
// question is answered as by a store not yet loaded. Every other folder
// reaches the guard through this header.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace license {

inline constexpr std::string_view kNotInitialized = "The account store is not initialized";
inline constexpr std::string_view kStoreUnavailable = "The account store is unavailable";
inline constexpr std::string_view kAccountChanged = "The account changed before sign-in completed";
inline constexpr std::string_view kUpdating = "Your account is being updated. Try opening Orvella again shortly.";

// A mutex that stays poisoned once a holder left by an exception, and that
// refuses (rather than deadlocks on) a second lock by its own holder.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : mutex_(&m), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    PoisonMutex* mutex_;
    int exceptions_;
  };
  enum class Refusal { poisoned, busy };
  // Blocks; poisoned (or taken by this thread already) gives nothing.
  std::optional<Guard> lock();
  std::expected<Guard, Refusal> try_lock();

 private:
  friend class Guard;
  bool held_here();
  bool claim();
  std::mutex mutex_;
  std::mutex state_;
  bool poisoned_ = false;
  std::thread::id owner_;
};

// The account-write lock.
PoisonMutex& write_lock();

// What the guard reads of the account store.
class Revisions {
 public:
  virtual ~Revisions() = default;
  // The current revision: none while signed out or unsettled.
  virtual support::Result<std::optional<std::string>> current() = 0;
  // Empty when the store is settled, holds a token and its revision is
  // `expected`; otherwise the refusal (`changed` for another account).
  virtual std::optional<std::string> refusal_for(std::string_view expected, std::string_view changed) = 0;
  // The same without waiting for the store's own lock.
  virtual std::optional<std::string> try_refusal_for(std::string_view expected) = 0;
};
// Makes `revisions` the store's answers for this process (replacing any before).
void register_revisions(std::shared_ptr<Revisions> revisions);

// The current revision: none while signed out or unsettled.
support::Result<std::optional<std::string>> current_revision();

// What a guard gives: the work's result when it ran, else the refusal text.
template <class R>
struct Guarded {
  std::optional<R> result;
  std::string refusal;
  bool ran() const { return result.has_value(); }
};

namespace detail {
// The registered store's refusals (Revisions).
std::optional<std::string> refusal_for(std::string_view expected, std::string_view changed);
std::optional<std::string> try_refusal_for(std::string_view expected);
}  // namespace detail

// Runs `work` with the account-write lock held, only while `expected` is the
// current revision (blocking).
template <class F>
auto with_current_revision(std::string_view expected, F&& work) -> Guarded<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "the work gives a value");
  Guarded<R> out;
  auto held = write_lock().lock();
  if (!held) {
    out.refusal = std::string(kStoreUnavailable);
    return out;
  }
  if (auto refusal = detail::refusal_for(expected, kAccountChanged)) {
    out.refusal = std::move(*refusal);
    return out;
  }
  out.result.emplace(work());
  return out;
}

// The same without ever waiting for a lock.
template <class F>
auto try_with_current_revision(std::string_view expected, F&& work) -> Guarded<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "the work gives a value");
  Guarded<R> out;
  auto held = write_lock().try_lock();
  if (!held) {
    out.refusal = std::string(kUpdating);
    return out;
  }
  if (auto refusal = detail::try_refusal_for(expected)) {
    out.refusal = std::move(*refusal);
    return out;
  }
  out.result.emplace(work());
  return out;
}

}  // namespace license
