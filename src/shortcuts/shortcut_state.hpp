// The one-time tokens of a global shortcut and its registration status.
//
// When a shortcut fires, its trigger issues a token for the shortcut's current
// registration (its generation) and hands it to the main page inside a DOM
// event; the page hands it back by command before it acts. A token is accepted
// once, only for the registration it was issued under and only while it is
// younger than 10 s; fires within 750 ms of the last issued token give none; at
// most 8 tokens wait at a time. Every change of registration starts a new
// generation, which forgets all tokens.
//
// The voice and Appshots shortcuts each keep one `Guarded<ShortcutState<…>>`.
// Their requests differ (the Appshots one names the application), so a request
// type says what must match (`operator==`) and whether a successful issue clears
// the shortcut's error (`kIssueClearsError`).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/clock.hpp"

namespace shortcuts {

using Instant = support::Clock::Monotonic;

inline constexpr std::chrono::milliseconds kDebounce{750};
inline constexpr std::chrono::seconds kTokenLife{10};
inline constexpr std::size_t kMaxPending = 8;

// The time from `from` to `to`, zero when `to` is earlier.
inline std::chrono::nanoseconds passed(Instant from, Instant to) {
  return to > from ? std::chrono::duration_cast<std::chrono::nanoseconds>(to - from) : std::chrono::nanoseconds{0};
}

template <class Choice, class Request>
struct ShortcutState {
  std::vector<std::pair<Request, Instant>> pending;  // oldest first
  std::optional<std::string> error;
  std::uint32_t generation = 0;
  bool registered = false;
  Choice choice{};
  std::optional<Instant> last_issued;

  // Starts the next registration's generation: every token of the last is gone.
  void advance() {
    ++generation;
    pending.clear();
    last_issued.reset();
  }

  // The request to hand to the page for a fire of the registration `request`
  // names, or none (not registered, another generation, within 750 ms of the
  // last token issued).
  std::optional<Request> issue(Request request, Instant now) {
    if (!registered || request.generation != generation) return std::nullopt;
    if (last_issued && passed(*last_issued, now) < kDebounce) return std::nullopt;
    std::erase_if(pending, [&](const auto& entry) { return passed(entry.second, now) >= kTokenLife; });
    if (pending.size() >= kMaxPending) pending.erase(pending.begin());
    pending.emplace_back(request, now);
    last_issued = now;
    if constexpr (Request::kIssueClearsError) error.reset();
    return request;
  }

  // Whether the page may act on `request`: it was issued under the current
  // registration, is taken for the first time and is younger than 10 s. The
  // entry goes whatever its age.
  bool take(const Request& request, Instant now) {
    if (!registered || request.generation != generation) return false;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (!(it->first == request)) continue;
      const Instant issued = it->second;
      pending.erase(it);
      return passed(issued, now) < kTokenLife;
    }
    return false;
  }
};

// A shortcut's state behind its mutex. A holder that fails with an exception
// leaves the lock broken for the rest of the process: `with` then answers none
// without running anything. `f` returns a value (none of them is void).
template <class State>
class Guarded {
 public:
  template <class F>
  auto with(F&& f) -> std::optional<decltype(f(std::declval<State&>()))> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    try {
      return f(state_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // Tests only: a fresh state and an unbroken lock.
  void reset_for_tests() {
    std::lock_guard lock(mutex_);
    state_ = State{};
    broken_ = false;
  }
  void break_for_tests() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  State state_;
};

}  // namespace shortcuts
