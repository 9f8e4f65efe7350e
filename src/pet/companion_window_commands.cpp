// The pet window's commands: the claim and its watcher, the pet page's read,
// and the main page's sync, focus and hide.
#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/pet/companion_window.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace companion_window {

namespace {

using Event = diagnostics::Event;

// The time between two passes. An expired lease is noticed at the next pass, so the pet can
// outlast its lease by about this long.
constexpr std::chrono::seconds kWatchPeriod{5};

// Atomic because the watchers add to it from their tasks while a test may read it from another
// thread.
std::atomic<std::uint64_t> passes_run{0};

support::Status command_fail(std::string_view message) { return support::fail(std::string(message)); }

// ---- the watcher ----

enum class Watch { keep, stop };

support::Result<Watch> watch_pass(host::App& app, const std::string& watched) {
  auto owner_view = app.webview(companion_rules::kMainLabel);
  // The owner check is done before `STATE` is locked, since it works on a web view and the lock is
  // not held across such calls.
  const bool owner = owner_view && commands::check(kMainPage, *owner_view);
  const auto now = platform::clock_of(app)->now();
  enum class Decision { superseded, owner_gone, keep, expired };
  const auto decided = STATE().with([&](companion_rules::State& s) {
    // This test comes first so that a watcher whose lease was replaced cannot clear the pet of the
    // new lease, even when the main page is gone as well.
    if (watched.empty() || watched != s.lease) return Decision::superseded;
    if (!owner) return Decision::owner_gone;
    // A lease without a renewal time is kept. An elapsed time exactly equal to `kLeaseLifetime` is
    // already expired, as the comparison is strict.
    if (!s.renewed || companion_rules::elapsed(*s.renewed, now) < companion_rules::kLeaseLifetime) return Decision::keep;
    return Decision::expired;
  });
  if (!decided) return support::fail(std::string(kStateBroken));
  switch (*decided) {
    case Decision::keep: {
      // Reapplying the level here lets it follow the passing of time between two syncs, about
      // every five seconds while the lease lives.
      if (auto applied = scheduling(app); !applied) return support::fail(std::move(applied.error()));
      return Watch::keep;
    }
    case Decision::expired:
    case Decision::owner_gone: {
      const auto reason = *decided == Decision::expired ? Event::WatchExpired : Event::WatchOwnerUnavailable;
      if (auto cleared = clear(app, reason); !cleared) return support::fail(std::move(cleared.error()));
      return Watch::stop;
    }
    case Decision::superseded:
      break;
  }
  // A superseded watcher just logs and ends; the pet now on screen belongs to another lease.
  diagnostic(app, Event::WatchSuperseded);
  return Watch::stop;
}

// Holds the application only during a pass: a watcher asleep keeps nothing alive.
runtime::Task<void> watch(std::weak_ptr<host::App> weak, std::shared_ptr<support::Clock> clock, std::string lease) {
  for (;;) {
    // The sleep comes first, so the first pass runs one period after the claim.
    co_await runtime::sleep_for(clock, kWatchPeriod);
    auto app = weak.lock();
    if (!app) co_return;
    // The lambda refers to `app` and `lease` in this frame, which stay valid while the coroutine
    // waits. The shared pointer in `app` is dropped at the end of the round, before the next
    // sleep.
    auto pass = co_await main<Watch>(*app, [&app, &lease] { return watch_pass(*app, lease); });
    // Counted before the result is looked at, so failed passes are included.
    passes_run.fetch_add(1);
    // A failure of any kind ends this watcher without a retry, including work dropped by the main
    // loop.
    if (!pass) {
      diagnostic(*app, Event::WatchFailed);
      co_return;
    }
    if (*pass == Watch::stop) co_return;
  }
}

// ---- the sync's window steps ----

struct SyncStep {
  // Used twice on failure: its name goes into the warning, and the event itself is the reason
  // given to `clear`.
  Event event;
  // `pet` and `created` are shared by the steps of one sync. `step_window` fills them, so a step
  // that uses the window has to stand after it in the table.
  support::Status (*run)(host::App& app, std::uint16_t size, std::shared_ptr<host::Window>& pet, bool& created);
};

support::Status step_scheduling(host::App& app, std::uint16_t, std::shared_ptr<host::Window>&, bool&) {
  return scheduling(app);
}

support::Status step_window(host::App& app, std::uint16_t, std::shared_ptr<host::Window>& pet, bool& created) {
  auto found = window(app);
  if (!found) return support::fail(std::move(found.error()));
  pet = std::move(found->window);
  created = found->created;
  return {};
}

support::Status step_geometry(host::App&, std::uint16_t size, std::shared_ptr<host::Window>& pet, bool& created) {
  return resize(*pet, size, created);
}

support::Status step_publish(host::App& app, std::uint16_t, std::shared_ptr<host::Window>&, bool&) {
  return publish(app);
}

support::Status step_surface(host::App& app, std::uint16_t, std::shared_ptr<host::Window>& pet, bool&) {
  return surface(app, *pet);
}

support::Status step_show(host::App& app, std::uint16_t, std::shared_ptr<host::Window>& pet, bool&) {
  // Visibility is read before `show`, so the event marks a change from hidden to visible; later
  // syncs of a visible pet do not log it again.
  const bool was_visible = pet->is_visible();
  auto shown = show(app, *pet);
  if (shown && !was_visible) diagnostic(app, Event::Shown);
  return shown;
}

support::Status step_visibility(host::App&, std::uint16_t, std::shared_ptr<host::Window>& pet, bool&) {
  if (!pet->is_visible()) return command_fail("The desktop pet is not visible");
  return {};
}

// The order carries meaning: the window must exist before it is placed, drawn or shown, and the
// last step asks the window itself whether it became visible instead of relying on the result of
// `show`.
constexpr std::array<SyncStep, 7> kSyncSteps = {{
    {Event::SyncScheduling, step_scheduling},
    {Event::SyncWindow, step_window},
    {Event::SyncGeometry, step_geometry},
    {Event::SyncPublish, step_publish},
    {Event::SyncSurface, step_surface},
    {Event::SyncShow, step_show},
    {Event::SyncVisibility, step_visibility},
}};

// Whether a sync keeps the pet's voice request: only an inactive voice record
// that is still on its way (no state, or neither idle nor error).
bool keeps_voice_request(const companion_records::CompanionWindowPayload& payload) {
  const auto& voice = payload.voice;
  // No voice record, or an active one, ends the request. For example, an inactive record without a
  // state keeps it, while an inactive one in state `error` drops it.
  if (!voice || voice->active) return false;
  return !voice->state ||
         (*voice->state != companion_records::CompanionVoiceState::idle && *voice->state != companion_records::CompanionVoiceState::error);
}

support::Status sync_body(host::App& app, const host::Webview& webview, const std::string& lease,
                          const companion_records::CompanionWindowPayload& payload) {
  if (auto checked = commands::check(kMainPage, webview); !checked) {
    diagnostic(app, Event::SyncCaller);
    return checked;
  }
  if (auto accepted = accepts(app, lease); !accepted) {
    diagnostic(app, Event::SyncLease);
    return accepted;
  }
  if (payload.image) {
    // An image equal to the stored one is not decoded again, so repeated syncs with the same
    // picture skip that work. The comparison gives a plain bool, and `decode` runs after the lock
    // is released.
    const auto same = STATE().with([&](companion_rules::State& s) { return s.payload && s.payload->image == payload.image; });
    if (!same) return command_fail(kStateBroken);
    if (!*same) {
      if (auto decoded = decode(*payload.image); !decoded) {
        diagnostic(app, Event::SyncImage);
        return decoded;
      }
    }
  }
  const auto now = platform::clock_of(app)->now();
  const bool stored = STATE()
                          .with([&](companion_rules::State& s) {
                            // The voice request, the payload and the renewal time change under one
                            // lock, so no reader sees a new payload with an old time. A sync is
                            // what renews the lease after the claim.
                            if (!keeps_voice_request(payload)) s.voice_requested.reset();
                            s.payload = payload;
                            s.renewed = now;
                          })
                          .has_value();
  if (!stored) return command_fail(kStateBroken);

  std::shared_ptr<host::Window> pet;
  bool created = false;
  // The steps start after the payload is stored because `publish` sends a snapshot of the state.
  // The first failing step clears the pet and ends the sync with that step's error; the result of
  // `clear` is dropped so that it cannot hide the cause.
  for (const auto& step : kSyncSteps) {
    auto done = step.run(app, payload.size, pet, created);
    if (done) continue;
    support::log::warn("sidecar", "Desktop pet synchronization failed",
                       {{"step", diagnostics::name(step.event)}, {"error", done.error()}});
    (void)clear(app, step.event);
    return done;
  }
  return {};
}

}  // namespace

support::Result<std::string> new_lease() {
  auto bytes = support::crypto::random_bytes(16);
  // The size is checked too, as the lines below index bytes 6 and 8 and cut a text of 32 digits.
  if (!bytes || bytes->size() != 16) return support::fail(std::string(kUnavailable));
  auto& b = *bytes;
  // Byte 6 keeps its low four bits and gets 4 as its high digit, the version: 0xAB becomes 0x4B.
  // Byte 8 keeps its low six bits and gets the variant bits 10 on top: 0xFF becomes 0xBF and 0x00
  // becomes 0x80.
  b[6] = char((std::uint8_t(b[6]) & 0x0F) | 0x40);
  b[8] = char((std::uint8_t(b[8]) & 0x3F) | 0x80);
  const auto hex = support::crypto::hex_encode(b);
  // Sixteen bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12; with four hyphens the
  // lease is 36 characters long.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::uint64_t testing::watch_passes() { return passes_run.load(); }

// ---- commands ----

runtime::Task<support::Result<std::string>> companion_window_claim(host::App& app,
                                                                   std::shared_ptr<host::Webview> webview) {
  auto claimed = co_await main<std::string>(app, [&app, &webview]() -> support::Result<std::string> {
    if (auto checked = commands::check(kMainPage, *webview); !checked) return support::fail(std::move(checked.error()));
    // The earlier pet is cleared before the new lease is made, so a claim that fails after this
    // point still leaves the old pet gone.
    if (auto cleared = clear(app, Event::Replaced); !cleared) return support::fail(std::move(cleared.error()));
    auto lease = new_lease();
    if (!lease) return lease;
    const auto now = platform::clock_of(app)->now();
    const bool stored = STATE()
                            .with([&](companion_rules::State& s) {
                              s.reset();
                              s.lease = *lease;
                              s.renewed = now;
                            })
                            .has_value();
    if (!stored) return support::fail(std::string(kStateBroken));
    diagnostic(app, Event::Claimed);
    return lease;
  });
  // A watcher starts just for a stored lease. It gets a weak pointer and its own copy of the
  // lease; a watcher from an earlier claim finds a different lease at its next pass and stops.
  if (claimed) runtime::spawn(watch(app.weak_from_this(), platform::clock_of(app), *claimed), "companion window lease watcher");
  co_return claimed;
}

runtime::Task<support::Result<companion_records::CompanionWindowSnapshot>> companion_window_read(
    host::App& app, std::shared_ptr<host::Webview> webview) {
  using Snapshot = companion_records::CompanionWindowSnapshot;
  co_return co_await main<Snapshot>(app, [&app, &webview]() -> support::Result<Snapshot> {
    if (auto checked = commands::check(kPetPage, *webview); !checked) return support::fail(std::move(checked.error()));
    const auto now = platform::clock_of(app)->now();
    // A state that has no renewal time is not stale, so reading before any claim clears nothing.
    const auto stale = STATE().with([&](companion_rules::State& s) {
      // Whole seconds since the renewal: 44 and any fraction still count as current.
      return s.renewed && std::chrono::duration_cast<std::chrono::seconds>(companion_rules::elapsed(*s.renewed, now)).count() > 44;
    });
    if (!stale) return support::fail(std::string(kStateBroken));
    if (*stale) {
      if (auto cleared = clear(app, Event::ReadExpired); !cleared) return support::fail(std::move(cleared.error()));
    }
    // The lock is taken a second time, after a possible `clear`, so an expired pet's page gets the
    // state as it is after the clearing.
    auto snapshot = STATE().with([](companion_rules::State& s) { return s.snapshot(); });
    if (!snapshot) return support::fail(std::string(kStateBroken));
    return std::move(*snapshot);
  });
}

runtime::Task<support::Status> companion_window_sync(host::App& app, std::shared_ptr<host::Webview> webview,
                                                     std::string lease, companion_records::CompanionWindowPayload payload) {
  // The payload is validated in the task, before the main thread is involved, so an invalid one is
  // refused before the lease is looked at and leaves the state untouched.
  if (auto valid = companion_rules::validate(payload); !valid) {
    diagnostic(app, Event::SyncPayload);
    co_return valid;
  }
  auto synced = co_await main<std::monostate>(app, [&]() -> support::Result<std::monostate> {
    if (auto done = sync_body(app, *webview, lease, payload); !done) return support::fail(std::move(done.error()));
    return std::monostate{};
  });
  if (!synced) {
    // This is logged for every failure that comes back from the main thread, also one `sync_body`
    // has recorded: an outdated lease gives `SyncLease` and then `SyncDispatch`.
    diagnostic(app, Event::SyncDispatch);
    co_return support::fail(std::move(synced.error()));
  }
  co_return support::ok();
}

runtime::Task<support::Status> companion_window_focus(host::App& app, std::shared_ptr<host::Webview> webview,
                                                      std::string lease, std::string task_id) {
  auto focused = co_await main<std::monostate>(app, [&]() -> support::Result<std::monostate> {
    if (auto checked = commands::check(kMainPage, *webview); !checked) return support::fail(std::move(checked.error()));
    if (auto accepted = accepts(app, lease); !accepted) return support::fail(std::move(accepted.error()));
    // The task is looked up after the lease is accepted, and the lock is released before the main
    // window is touched. Focusing does not renew the lease.
    const auto listed = STATE().with([&](companion_rules::State& s) { return s.task(task_id); });
    if (!listed) return support::fail(std::string(kStateBroken));
    if (!*listed) return support::fail("That pet task is no longer available");
    auto main = main_window(app);
    if (!main) return support::fail(std::move(main.error()));
    if ((*main)->is_closed()) return support::fail("Orvella could not be focused");
    (*main)->show();
    (*main)->unminimize();
    (*main)->set_focus();
    return std::monostate{};
  });
  if (!focused) co_return support::fail(std::move(focused.error()));
  co_return support::ok();
}

runtime::Task<support::Status> companion_window_hide(host::App& app, std::shared_ptr<host::Webview> webview,
                                                     std::string lease) {
  auto hidden = co_await main<std::monostate>(app, [&]() -> support::Result<std::monostate> {
    if (auto checked = commands::check(kMainPage, *webview); !checked) return support::fail(std::move(checked.error()));
    const auto matches = STATE().with([&](companion_rules::State& s) { return s.lease == lease; });
    if (!matches) return support::fail(std::string(kStateBroken));
    // A hide with another lease succeeds without doing anything, so a late hide from a replaced
    // claim cannot remove the newer pet.
    if (!*matches) return std::monostate{};
    if (auto cleared = clear(app, Event::RendererHide); !cleared) return support::fail(std::move(cleared.error()));
    return std::monostate{};
  });
  if (!hidden) co_return support::fail(std::move(hidden.error()));
  co_return support::ok();
}

}  // namespace companion_window
