/*
 * Renews the gateway key on demand and ahead of its expiry. `renew` serves both the requests that
 * met a 401 and the `schedule` task; it holds `attempt_lock` from start to end, so callers queue
 * and the later ones find the work done. `attempt` carries the earliest next try and the last
 * outcome from one call to the next. The generation tells one key from the next, and the epoch
 * tells one session from another.
 */
#include "edu-gateway/src/proxy/renewal.hpp"

#include <algorithm>

namespace edu_gateway::proxy {

namespace asio = boost::asio;

namespace {

// The refresher answers through a callback on any thread; a refresher that
// drops the callback unanswered ends the wait as an abandoned renewal.
asio::awaitable<RefreshResult> call_refresh(Shared& s) {
  auto [sender, receiver] = runtime::oneshot<RefreshResult>();
  // Shared, because the callback has to be copyable while the sender can only be moved.
  auto shared_sender = std::make_shared<runtime::OneshotSender<RefreshResult>>(std::move(sender));
  s.refresh->refresh([shared_sender](RefreshResult result) { shared_sender->send(std::move(result)); });
  // Leaves the callback as the only owner. If this frame kept a reference, a dropped callback
  // would not destroy the sender, and the wait below would never end.
  shared_sender.reset();
  auto receiving = receiver.recv();
  auto result = co_await std::move(receiving);
  if (!result) co_return std::unexpected(error::EduError::make(error::code::internal, "the renewal was abandoned"));
  co_return std::move(*result);
}

// The time until the earlier instant, at most `cap`.
std::chrono::nanoseconds wake(support::Clock::Monotonic now, support::Clock::Monotonic a, support::Clock::Monotonic b,
                              std::chrono::nanoseconds cap) {
  // With now at 100 s, instants at 130 s and 120 s and a cap of 15 s, 20 s are left and the result
  // is 15 s. An instant already past gives zero, not a negative wait.
  const auto earlier = std::min(a, b);
  const auto left = earlier > now ? earlier - now : std::chrono::nanoseconds{0};
  return std::min<std::chrono::nanoseconds>(left, cap);
}

}  // namespace

asio::awaitable<Renewal> renew(std::shared_ptr<Shared> s, std::uint64_t generation, std::uint64_t epoch) {
  auto locking = s->attempt_lock.lock();
  auto held = co_await std::move(locking);

  // Read only once the lock is held, since a renewal may have ended during the wait. The epoch is
  // compared before the generation, so a request from an earlier session is not handed the key of
  // the present one.
  auto current = s->current();
  if (!current) co_return Renewal{Renewal::Kind::ended, nullptr};
  if (current->epoch != epoch) co_return Renewal{Renewal::Kind::unavailable, nullptr, 1};
  if (current->generation != generation) co_return Renewal{Renewal::Kind::fresh, current->key};

  const auto now = s->clock->now();
  auto& attempt = s->attempt;
  if (attempt.not_before && now < *attempt.not_before) {
    // Rounded up, so that the caller does not return too early: 3.2 s left gives 4.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*attempt.not_before - now).count();
    const std::uint64_t seconds = std::max<std::int64_t>(left, 1);
    co_return Renewal{attempt.last_ok ? Renewal::Kind::recent : Renewal::Kind::unavailable, nullptr, seconds};
  }
  // Set before the call, so the pause of 10 s counts from the start of the attempt and holds
  // however it ends.
  attempt.not_before = now + std::chrono::seconds{10};
  auto result = co_await call_refresh(*s);
  if (!result) {
    attempt.last_ok = false;
    const auto& e = result.error();
    // These errors are final for the account, so the session is ended instead of being tried
    // again.
    if (e.is(error::code::account_disabled) || e.is(error::code::not_allowed) || e.is(error::code::signed_out)) {
      s->expire(epoch);
      co_return Renewal{Renewal::Kind::ended, nullptr};
    }
    if (e.is(error::code::try_again) && e.wait) {
      // The service's own wait replaces the 10 s, still counted from the start of the attempt.
      attempt.not_before = now + *e.wait;
      s->events.send(RefreshFailed{e});
      co_return Renewal{Renewal::Kind::unavailable, nullptr, static_cast<std::uint64_t>(e.wait->count())};
    }
    s->events.send(RefreshFailed{e});
    co_return Renewal{Renewal::Kind::unavailable, nullptr, 10};
  }
  attempt.last_ok = true;
  // Copied first, so the event below does not depend on what the install does with the result.
  auto models = result->models;
  const auto expires_at = result->expires_at;
  auto [outcome, key] = s->install_refreshed(*result, generation);
  // The session may have changed while the refresher ran, so a successful answer gives a fresh key
  // only if it was really installed.
  switch (outcome) {
    case Installed::installed:
      s->events.send(Refreshed{std::move(models), expires_at});
      co_return Renewal{Renewal::Kind::fresh, key};
    case Installed::closed:
      co_return Renewal{Renewal::Kind::ended, nullptr};
    default:
      co_return Renewal{Renewal::Kind::unavailable, nullptr, 1};
  }
}

// Sleeps on the gateway's clock, woken early by any change of the live session.
asio::awaitable<void> schedule(std::shared_ptr<Shared> s, std::shared_ptr<std::atomic<bool>> stopped) {
  struct Deadlines {
    std::uint64_t generation;
    support::Clock::Monotonic renewal;
    support::Clock::Monotonic end;
  };
  std::optional<Deadlines> remembered;
  while (!*stopped) {
    Live snapshot;
    {
      // The fields are copied under the mutex, which is released before the coroutine waits for
      // anything.
      std::lock_guard lock(s->live_mutex);
      snapshot.closed = s->live.closed;
      snapshot.expires_at = s->live.expires_at;
      snapshot.session_expires_at = s->live.session_expires_at;
      snapshot.generation = s->live.generation;
      snapshot.epoch = s->live.epoch;
    }
    if (snapshot.closed) {
      remembered.reset();
      auto waiting = s->changed.changed();
      if (!co_await std::move(waiting)) co_return;
      continue;
    }
    auto now = s->clock->now();
    // Deadlines are set once per generation; a wake for any other reason keeps them, so they are
    // not pushed back each time.
    if (!remembered || remembered->generation != snapshot.generation) {
      std::chrono::nanoseconds hold{0};
      {
        auto locking = s->attempt_lock.lock();
        auto held = co_await std::move(locking);
        if (s->attempt.not_before && *s->attempt.not_before > now) hold = *s->attempt.not_before - now;
      }
      const auto wall = s->clock->wall_now();
      const auto renew_at = snapshot.expires_at - std::chrono::seconds{300};
      std::chrono::nanoseconds lead = renew_at > wall ? renew_at - wall : std::chrono::nanoseconds{0};
      // A key with 3600 s left is renewed after 3300 s; one with 200 s left would be due at once
      // and gets 30 s. If `hold` is longer, it decides.
      lead = std::max<std::chrono::nanoseconds>(lead, std::chrono::seconds{30});
      const auto until_end =
          snapshot.session_expires_at > wall ? snapshot.session_expires_at - wall : std::chrono::nanoseconds{0};
      remembered = Deadlines{snapshot.generation, now + std::max(lead, hold), now + until_end};
    }
    if (now >= remembered->end || s->session_over()) {
      s->expire(snapshot.epoch);
      continue;
    }
    auto waiting = runtime::with_timeout(
        s->clock, wake(now, remembered->renewal, remembered->end, s->limits.renewal_wake), s->changed.changed());
    const auto woke = co_await std::move(waiting);
    if (*stopped) co_return;
    if (woke) {
      if (!*woke) co_return;  // the change signal is gone
      continue;
    }
    // The sleep is capped by `renewal_wake`, so a timeout need not mean that the renewal is due.
    if (s->clock->now() >= remembered->renewal && !s->session_over()) {
      auto renewing = renew(s, snapshot.generation, snapshot.epoch);
      co_await std::move(renewing);
      // Forces new deadlines even when the renewal failed and the generation is unchanged.
      remembered.reset();
    }
  }
}

}  // namespace edu_gateway::proxy
