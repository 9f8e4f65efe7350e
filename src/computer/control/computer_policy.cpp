#include "src/computer/control/computer_policy.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "host/app.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/config/identity.hpp"
#include "support/files.hpp"

namespace computer {

license::PoisonMutex PREFERENCES;
std::atomic<std::uint64_t> PREFERENCES_GENERATION{0};
ActionGate ACTION;

void ActionGate::Guard::release() {
  auto* gate = std::exchange(gate_, nullptr);
  if (!gate) return;
  std::lock_guard lock(gate->state_);
  if (std::uncaught_exceptions() > exceptions_) gate->poisoned_ = true;
  gate->held_ = false;
}

std::expected<ActionGate::Guard, ActionGate::Refusal> ActionGate::try_lock() {
  std::lock_guard lock(state_);
  if (poisoned_) return std::unexpected(Refusal::poisoned);
  if (held_) return std::unexpected(Refusal::busy);
  held_ = true;
  return std::expected<Guard, Refusal>(std::in_place, *this);
}

namespace {
using policy::ComputerPreferences;
}  // namespace

support::Status access(const std::filesystem::path& file, std::string_view own, std::string_view bundle_id,
                       AccessFeature feature) {
  const auto preferences = TRY(read(file));
  if (!policy::identifier(bundle_id) || policy::own_application(bundle_id, own))
    return support::fail(std::string(kCannotAccess));
  if (preferences.consent_revision != policy::kConsentRevision) return support::fail(std::string(kNotAuthorized));
  const bool on = feature == AccessFeature::Control ? preferences.control_enabled : preferences.appshots_enabled;
  if (!on) return support::fail(std::string(kFeatureOff));
  if (preferences.all_apps || std::ranges::find(preferences.allowed_apps, bundle_id) != preferences.allowed_apps.end())
    return support::ok();
  return support::fail(std::string(kNotAllowed));
}

support::Result<ComputerPreferences> update_preferences(host::App& app, const ComputerPreferences& requested) {
  auto guard = PREFERENCES.lock();
  if (!guard) return support::fail(std::string(kSettingsBusy));
  const auto file = TRY(store(app));
  const auto current = TRY(read(file));
  auto next = TRY(policy::update(current, requested, identity::app_identifier));
  if (policy::narrows_control(current, next)) {
    // A new epoch: actions admitted under the wider access stop before it is saved.
    const auto moved = control::change(app, std::nullopt, std::nullopt);
    if (!moved) return support::fail(moved.error());
  }
  // Raised before the file changes: whoever checks again under PREFERENCES
  // sees the generation move with the file.
  PREFERENCES_GENERATION.fetch_add(1);
  TRY_STATUS(write(file, next));
  if (const auto saved = app.try_state<AccessSaved>(); saved && saved->after) saved->after(app);
  return next;
}

support::Result<ComputerPreferences> computer_preferences(host::App& app, std::shared_ptr<host::Webview>) {
  return read(TRY(store(app)));
}

runtime::Task<support::Result<ComputerPreferences>> computer_update_preferences(host::App& app,
                                                                                std::shared_ptr<host::Webview>,
                                                                                ComputerPreferences input) {
  constexpr std::string_view kIncomplete = "Application settings change did not complete";
  // The job keeps the application alive while it runs. (The job is made
  // before the co_await: a temporary inside it is destroyed twice by g++ 12.)
  auto work = [shared = app.shared_from_this(), requested = std::move(input)] {
    return update_preferences(*shared, requested);
  };
  std::optional<support::Result<ComputerPreferences>> done;
  try {
    auto job = runtime::blocking(std::move(work));
    done.emplace(co_await std::move(job));
  } catch (const std::exception&) {
    // The job ended abnormally (and left PREFERENCES poisoned if it held it).
  }
  if (done) co_return std::move(*done);
  co_return support::fail(std::string(kIncomplete));
}

namespace {

// The Appshots target's steps; the preferences file is located only once the
// foreground application is known.
template <class File>
support::Result<ComputerApplication> appshots_target_with(desktop::WindowSystem& system, File file_of,
                                                          std::string_view own) {
  auto application = TRY(desktop::foreground_application(system, own));
  const std::filesystem::path file = TRY(file_of());
  TRY_STATUS(access(file, own, application.bundle_id, AccessFeature::Appshots));
  if (!system.screen_readable()) return support::fail(std::string(kAppshotsNeedScreenRecording));
  return application;
}

}  // namespace

support::Result<ComputerApplication> appshots_target(desktop::WindowSystem& system, const std::filesystem::path& file,
                                                     std::string_view own) {
  return appshots_target_with(
      system, [&]() -> support::Result<std::filesystem::path> { return file; }, own);
}

support::Result<ComputerApplication> appshots_target(host::App& app) {
  return appshots_target_with(
      *desktop::system_of(app), [&] { return store(app); }, identity::app_identifier);
}

support::Status Admission::check() const {
  TRY_STATUS(ticket.check());
  return access(access_file, identity::app_identifier, bundle_id, AccessFeature::Control);
}

support::Result<control::Permit> Admission::commit() const {
  TRY_STATUS(check());
  return ticket.commit();
}

support::Result<Admission> admit(host::App& app, std::string bundle_id,
                                 const std::optional<control::ComputerControlEpoch>& expected_epoch) {
  auto ticket = TRY(control::Ticket::expected(
      app, expected_epoch ? std::optional<std::uint64_t>(expected_epoch->value) : std::nullopt));
  auto file = TRY(store(app));
  TRY_STATUS(access(file, identity::app_identifier, bundle_id, AccessFeature::Control));
  return Admission{ticket, std::move(file), std::move(bundle_id)};
}

}  // namespace computer
