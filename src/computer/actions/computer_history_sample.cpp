#include "src/computer/actions/computer_history_sample.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "support/crypto.hpp"

namespace computer::desktop {

namespace {

namespace sample_policy = computer_history::policy;

// What every check of one sample looks at.
struct SampleScope {
  WindowSystem& system;
  platform::accessibility::Accessibility& facility;
  computer_history::Runtime& history;
  std::uint64_t generation;
  const RunningApplication& application;
};

// The sampling check for `bundle_id`: the same collection run, the
// preferences, the history policy, accessibility still trusted (by the desktop
// and by the facility that reads the trees), and the application still in
// front of an active session.
support::Status sampling_check(const SampleScope& scope, std::string_view bundle_id) {
  TRY_STATUS(scope.history.current(scope.generation));
  const auto preferences = TRY(scope.history.preferences());
  TRY_STATUS(sample_policy::authorize(preferences, scope.history.own(), bundle_id));
  if (!scope.system.accessibility_answers() || !scope.facility.trusted())
    return support::fail(std::string(kTrustWithdrawn));
  return desktop::foreground(scope.system, scope.application);
}

// Why a sample's storing failed, and whether that was the store's re-check.
using StoreFailure = computer_history::store::Failure;

// Steps run with the write lock held: the run and the policy again, the
// record, the append. Sets the last recorded time when a row was inserted.
std::optional<StoreFailure> store_sample(const SampleScope& scope, support::Clock& clock,
                                         const ComputerInspection& inspection) {
  auto& history = scope.history;
  if (auto current = history.current(scope.generation); !current) return StoreFailure{current.error()};
  const auto preferences = history.preferences();
  if (!preferences) return StoreFailure{preferences.error()};
  const auto& bundle_id = inspection.application.bundle_id;
  if (auto allowed = sample_policy::authorize(*preferences, history.own(), bundle_id); !allowed)
    return StoreFailure{allowed.error()};

  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  sample_policy::ComputerHistoryRecord record{support::crypto::uuid_v4(),  now_ms,          bundle_id,
                                              inspection.application.name, inspection.text, inspection.truncated};
  const auto recheck = [&]() -> support::Status {
    TRY_STATUS(history.current(scope.generation));
    return sampling_check(scope, bundle_id);
  };
  const auto appended = history.store().append_authorized(std::move(record), now_ms, preferences->retention_days,
                                                          recheck, history, scope.generation);
  if (!appended) return appended.error();
  if (*appended) history.recorded(now_ms);
  return std::nullopt;
}

}  // namespace

support::Status history_sample(WindowSystem& system, accessibility::Snapshots& snapshots, support::Clock& clock,
                               computer_history::Runtime& history, std::uint64_t generation) {
  const auto application = TRY(desktop::front_process(system));
  // Described without the own-application refusal of the description: the
  // history's policy refuses the application itself, with its own text, at
  // the check below.
  constexpr std::string_view kNoOwnRefusal;
  const auto described = TRY(desktop::info(system, application, kNoOwnRefusal));

  const SampleScope scope{system, *snapshots.facility(), history, generation, application};
  const auto check = [&] { return sampling_check(scope, described.bundle_id); };
  TRY_STATUS(check());
  const auto inspection = TRY(inspect_window(system, snapshots, application, check, true, history.own()));

  std::optional<StoreFailure> failure;
  {
    auto held = history.write_lock().lock();
    if (!held)
      failure = StoreFailure{std::string(kHistoryStorageUnavailable)};
    else
      failure = store_sample(scope, clock, inspection);
  }  // the write lock is let go before the error lock is taken
  if (!failure) return support::ok();
  if (history.current(generation) && !failure->recheck) history.error(failure->message);
  return support::fail(std::move(failure->message));
}

support::Status history_sample(host::App& app, computer_history::Runtime& history, std::uint64_t generation) {
  const auto clock = platform::clock_of(app);
  return desktop::history_sample(*system_of(app), *accessibility::snapshots(app), *clock, history, generation);
}

}  // namespace computer::desktop

namespace computer {

support::Status history_sample(desktop::WindowSystem& system, desktop::accessibility::Snapshots& snapshots,
                               support::Clock& clock, computer_history::Runtime& history, std::uint64_t generation) {
  return with_action([&] { return desktop::history_sample(system, snapshots, clock, history, generation); });
}

support::Status history_sample(host::App& app, const std::shared_ptr<computer_history::Runtime>& history,
                               std::uint64_t generation) {
  return with_action([&] { return desktop::history_sample(app, *history, generation); });
}

bool history_available(host::App& app) {
  auto facility = desktop::accessibility::snapshots(app)->facility();
  return desktop::system_of(app)->accessibility_answers() && facility && facility->trusted();
}

}  // namespace computer
