// The pet's voice mode: the voice lease that keeps the main web view running
// while the main page holds a voice conversation (claim, keep-alive and
// release, its watcher and the expiry event), the remembered voice scope, and
// the scheduling step that applies the main web view's background level.
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "host/app.hpp"
#include "host/backend.hpp"
#include "platform/facilities.hpp"
#include "src/pet/companion_window.hpp"

namespace companion_window {

namespace {

// A lapsed lease can stay unnoticed for about this long, since the watcher looks once per period.
constexpr std::chrono::seconds kVoiceWatchPeriod{5};
constexpr std::string_view kVoiceExpiredEvent = "orvella:voice-background-expired";
constexpr std::string_view kVoiceLeaseExpired = "Voice background connection expired; reconnect it before continuing";

std::atomic<std::uint64_t> voice_passes_run{0};

// The main web view's scheduling setting as it was before the first override,
// with the setting object it belongs to. Main thread only.
struct PreviousScheduling {
  // Shared ownership keeps the settings object alive, so its policy can be put back after the main
  // view has moved to another one.
  std::shared_ptr<host::SchedulingPreferences> preferences;
  int policy = 0;
};

struct SchedulingMemory {
  std::mutex mutex;  // only for last_level, which tests read from their thread
  // Filled while a nonzero level is applied; empty means there is nothing to restore.
  std::optional<PreviousScheduling> previous;
  std::optional<int> level;
};

SchedulingMemory& scheduling_memory() {
  static SchedulingMemory memory;
  return memory;
}

support::Status voice_fail(std::string_view message) { return support::fail(std::string(message)); }

// The level from VOICE, then STATE; a broken state counts as 0 (restore).
int voice_level(host::App& app) {
  // One instant serves both leases. STATE is entered inside VOICE, so code that needs both must
  // nest them in the same order.
  const auto now = platform::clock_of(app)->now();
  return VOICE()
      .with([&](companion_rules::VoiceLease& voice) {
        return STATE().with([&](companion_rules::State& s) { return companion_rules::background(s, voice, now); }).value_or(0);
      })
      .value_or(0);
}

void scheduling_step(host::App& app, host::Webview& webview) {
  const int level = voice_level(app);
  auto& memory = scheduling_memory();
  {
    std::lock_guard lock(memory.mutex);
    // Recorded before the settings are looked up, so last_level reports the level even when the
    // view has no settings to apply it to.
    memory.level = level;
  }
  auto preferences = webview.scheduling_preferences();
  if (!preferences) return;
  auto& previous = memory.previous;
  if (level == 0) {
    if (previous) {
      // Emptied as it is used, so the restore happens once and the next override captures the
      // policy afresh.
      auto restored = std::exchange(previous, std::nullopt);
      restored->preferences->set_inactive_policy(restored->policy);
    }
    return;
  }
  // The view now has a different settings object: the old one gets its policy back before the new
  // one is captured.
  if (previous && previous->preferences != preferences) {
    auto restored = std::exchange(previous, std::nullopt);
    restored->preferences->set_inactive_policy(restored->policy);
  }
  // Captured at the first override only. With a policy of 0 and levels 1, 2, 0 in turn, the
  // remembered value stays 0 through the change to 2, and 0 is what gets restored.
  if (!previous) previous = PreviousScheduling{preferences, preferences->inactive_policy()};
  // Level 1 is the throttling policy (1), level 2 the one that never suspends (2).
  if (preferences->inactive_policy() != level) preferences->set_inactive_policy(level);
}

// ---- the voice lease's watcher ----

enum class VoiceWatch { keep, stop };

bool voice_owner(host::App& app) {
  auto owner = app.webview(companion_rules::kMainLabel);
  return owner && commands::check(kMainPage, *owner);
}

// One look at the lease, ending in keep while it is live and stop once it is replaced, released or
// expired. On expiry it clears the lease, applies the background level and tells the main page.
support::Result<VoiceWatch> voice_watch_pass(host::App& app, const std::string& watched) {
  const bool owner = voice_owner(app);
  const auto now = platform::clock_of(app)->now();
  enum class Found { other, live, expired };
  const auto found = VOICE().with([&](companion_rules::VoiceLease& voice) {
    // A newer claim or a release has changed the lease; this watcher must leave that value alone.
    if (voice.lease != watched) return Found::other;
    // Losing the main page ends the lease as surely as age does.
    if (owner && companion_rules::live(voice, now)) return Found::live;
    // Cleared in the same guarded call as the test, so no keep-alive can renew the lease between
    // the two.
    voice = companion_rules::VoiceLease{};
    return Found::expired;
  });
  if (!found) return support::fail(std::string(kVoiceBroken));
  if (*found == Found::other) return VoiceWatch::stop;
  if (*found == Found::live) return VoiceWatch::keep;
  // Has to follow the clearing, because the level is worked out from the stored lease.
  if (auto applied = scheduling(app); !applied) return support::fail(std::move(applied.error()));
  // Looked up again for the event. When the missing page is what ended the lease, the pass stops
  // here without sending anything.
  auto owner_view = app.webview(companion_rules::kMainLabel);
  if (!owner_view || !commands::check(kMainPage, *owner_view)) return VoiceWatch::stop;
  support::json::OrderedJson detail = support::json::OrderedJson::object();
  detail["lease"] = watched;
  auto text = script(kVoiceExpiredEvent, detail);
  if (!text) return support::fail(std::move(text.error()));
  (void)owner_view->eval(std::move(*text));
  return VoiceWatch::stop;
}

runtime::Task<void> voice_watch(std::weak_ptr<host::App> weak, std::shared_ptr<support::Clock> clock,
                                std::string lease) {
  for (;;) {
    // Only the weak pointer is held across the sleep, so a waiting watcher does not keep the
    // application alive. The strong one below lasts for a single round.
    co_await runtime::sleep_for(clock, kVoiceWatchPeriod);
    auto app = weak.lock();
    if (!app) co_return;
    auto pass = co_await main<VoiceWatch>(*app, [&app, &lease] { return voice_watch_pass(*app, lease); });
    voice_passes_run.fetch_add(1);
    // A failed pass ends the watcher too; it is not retried.
    if (!pass || *pass == VoiceWatch::stop) co_return;
  }
}

}  // namespace

// ---- scheduling ----

support::Status scheduling(host::App& app) {
  auto webview = app.webview(companion_rules::kMainLabel);
  // Without a main view there is nothing to schedule, which counts as success.
  if (!webview) return {};
  if (auto checked = commands::check(kMainPage, *webview); !checked) return checked;
  // On the main thread the level is applied before the return. Elsewhere success means only that
  // the step was queued.
  if (app.on_main_thread()) {
    scheduling_step(app, *webview);
    return {};
  }
  // The step works out the level when it runs, not when it is posted, so a late one still applies
  // the state of that moment.
  const bool posted = app.try_post_to_main([weak = app.weak_from_this(), webview] {
    if (auto self = weak.lock()) scheduling_step(*self, *webview);
  });
  if (!posted) return voice_fail("The voice window could not keep its audio connection active");
  return {};
}

std::optional<int> last_level() {
  auto& memory = scheduling_memory();
  std::lock_guard lock(memory.mutex);
  return memory.level;
}

void testing::forget_scheduling() {
  auto& memory = scheduling_memory();
  std::lock_guard lock(memory.mutex);
  memory.previous.reset();
  memory.level.reset();
}

std::uint64_t testing::voice_watch_passes() { return voice_passes_run.load(); }

// ---- commands ----

runtime::Task<support::Result<std::string>> companion_voice_claim(host::App& app,
                                                                  std::shared_ptr<host::Webview> webview) {
  auto claimed = co_await main<std::string>(app, [&app, &webview]() -> support::Result<std::string> {
    if (auto checked = commands::check(kMainPage, *webview); !checked) return support::fail(std::move(checked.error()));
    auto lease = new_lease();
    if (!lease) return lease;
    const auto now = platform::clock_of(app)->now();
    const bool stored = VOICE()
                            .with([&](companion_rules::VoiceLease& voice) {
                              // Replaces whatever lease was held. The previous holder's watcher
                              // sees the difference on its next pass and stops.
                              voice.lease = *lease;
                              voice.renewed = now;
                            })
                            .has_value();
    if (!stored) return support::fail(std::string(kVoiceBroken));
    if (auto applied = scheduling(app); !applied) return support::fail(std::move(applied.error()));
    return lease;
  });
  // Started only after a successful claim, and bound to this lease value, so each claim has its
  // own watcher.
  if (claimed)
    runtime::spawn(voice_watch(app.weak_from_this(), platform::clock_of(app), *claimed), "companion voice lease watcher");
  co_return claimed;
}

runtime::Task<support::Status> companion_voice_keepalive(host::App& app, std::shared_ptr<host::Webview> webview,
                                                         std::string lease, bool active) {
  auto kept = co_await main<std::monostate>(app, [&]() -> support::Result<std::monostate> {
    if (auto checked = commands::check(kMainPage, *webview); !checked) return support::fail(std::move(checked.error()));
    const auto now = platform::clock_of(app)->now();
    const auto renewed = VOICE().with([&](companion_rules::VoiceLease& voice) {
      // A release succeeds even when the lease is no longer held, so repeating it does no harm;
      // only a matching lease is cleared.
      if (!active) {
        if (voice.lease == lease) voice = companion_rules::VoiceLease{};
        return true;
      }
      // Age is tested as well as identity, so a lease last renewed 92 s ago is refused even if the
      // watcher has not cleared it yet.
      if (voice.lease != lease || !companion_rules::live(voice, now)) return false;
      voice.renewed = now;
      return true;
    });
    // Two layers: an empty result means the guarded state is broken, a false inside it means the
    // lease was not renewable.
    if (!renewed) return support::fail(std::string(kVoiceBroken));
    if (!*renewed) return support::fail(std::string(kVoiceLeaseExpired));
    // Runs after a release as well, so the main view's level can drop without waiting for the
    // watcher.
    if (auto applied = scheduling(app); !applied) return support::fail(std::move(applied.error()));
    return std::monostate{};
  });
  if (!kept) co_return support::fail(std::move(kept.error()));
  co_return support::ok();
}

runtime::Task<support::Result<std::optional<std::string>>> companion_voice_intent(
    host::App& app, std::shared_ptr<host::Webview> webview, std::optional<std::string> scope,
    std::optional<bool> enabled) {
  using Scope = std::optional<std::string>;
  co_return co_await main<Scope>(app, [&]() -> support::Result<Scope> {
    if (auto checked = commands::check(kMainPage, *webview); !checked) return support::fail(std::move(checked.error()));
    auto updated = INTENT().with([&](companion_rules::VoiceIntent& intent) { return companion_rules::update(intent, scope, enabled); });
    // Only a broken state is handled here; a refusal from update travels inside the inner result
    // and is returned as it is.
    if (!updated) return support::fail(std::string(kIntentBroken));
    return std::move(*updated);
  });
}

}  // namespace companion_window
