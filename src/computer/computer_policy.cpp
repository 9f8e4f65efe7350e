/*
 * Decides which applications control and Appshots may reach, and keeps that choice in a JSON
 * preferences file. The policy functions validate, normalise and compare preferences without
 * touching the disk; read and write move them to and from the file, and update_preferences joins
 * these steps under the PREFERENCES lock. Access checks read the file afresh each time, so a saved
 * change counts from the next check on. An Admission ties a control ticket to one application and
 * tests both again before it commits.
 */
#include "src/computer/computer_policy.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "host/app.hpp"
#include "src/computer/computer_caller.hpp"
#include "src/computer/computer_control.hpp"
#include "src/config/identity.hpp"
#include "support/files.hpp"

namespace computer::policy {

namespace {

using support::json::Json;

// Compares ASCII ranges directly, so the answer does not depend on the locale and bytes of
// multi-byte characters are refused.
bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Leaves by exception, so read_preferences never reaches its final assignment after a bad field.
[[noreturn]] void refuse_preferences(const Json& j, const std::string& message) {
  throw nlohmann::detail::other_error::create(501, message, &j);
}

// The order is part of the format: the array form is read by position, and the switch below uses
// the same indexes. Moving or inserting a key means renumbering the cases.
constexpr std::string_view kPreferenceKeys[] = {"controlEnabled", "lockedUseEnabled", "appshotsEnabled",
                                                "allowedApps",    "allApps",          "consentRevision"};

// Reads the field at `index` of the field order from `j`.
void read_preference_field(std::size_t index, const Json& j, ComputerPreferences& out) {
  const auto key = std::string(kPreferenceKeys[index]);
  const auto boolean = [&](bool& field) {
    if (!j.is_boolean()) refuse_preferences(j, "invalid type for `" + key + "`: expected a boolean");
    field = j.get<bool>();
  };
  switch (index) {
    case 0:
      return boolean(out.control_enabled);
    case 1:
      return boolean(out.locked_use_enabled);
    case 2:
      return boolean(out.appshots_enabled);
    case 3:
      if (!j.is_array()) refuse_preferences(j, "invalid type for `allowedApps`: expected a list of strings");
      out.allowed_apps.clear();
      for (const auto& entry : j) {
        if (!entry.is_string()) refuse_preferences(j, "invalid type for `allowedApps`: expected a list of strings");
        out.allowed_apps.push_back(entry.get<std::string>());
      }
      return;
    case 4:
      return boolean(out.all_apps);
    default:
      // Negative and fractional numbers are not of the unsigned type and stop at the first test,
      // before get is called. 4294967295 is accepted, 4294967296 is refused rather than truncated
      // by the cast.
      if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 0xFFFFFFFFULL)
        refuse_preferences(j, "invalid value for `consentRevision`: expected an unsigned 32-bit integer");
      out.consent_revision = static_cast<std::uint32_t>(j.get<std::uint64_t>());
  }
}

}  // namespace

// Requires at least two non-empty segments joined by dots. "com.example" passes; "com" has no dot,
// ".com" and "com..x" meet a dot while the segment count is 0.
bool identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier || text.find('.') == std::string_view::npos) return false;
  std::size_t segment = 0;
  for (const char c : text) {
    if (c == '.') {
      if (segment == 0) return false;
      segment = 0;
    } else if (identifier_byte(c)) {
      ++segment;
    } else {
      return false;
    }
  }
  // Catches a trailing dot: after "com." the last segment is still empty.
  return segment > 0;
}

// The exact length ties prefix and suffix together: for own "a.b" both "a.b" and "a.b.desktop"
// match, while "a.b.c.desktop" does not.
bool own_application(std::string_view bundle_id, std::string_view own) {
  constexpr std::string_view entry = ".desktop";
  return bundle_id == own ||
         (bundle_id.size() == own.size() + entry.size() && bundle_id.starts_with(own) && bundle_id.ends_with(entry));
}

// Works on its own copy of the request and returns it normalised. The Locked use test must precede
// the line that clears the flag: switching it on without control is an error, whereas switching
// control off while it was already on succeeds and drops it.
support::Result<ComputerPreferences> update(const ComputerPreferences& current, ComputerPreferences requested,
                                            std::string_view own) {
  if (requested.locked_use_enabled && !current.locked_use_enabled &&
      !(requested.control_enabled && requested.consent_revision == kConsentRevision))
    return support::fail("Enable and authorize application control before enabling Locked use");
  if (!requested.control_enabled) requested.locked_use_enabled = false;
  // Counts the entries as sent, before duplicates are removed below.
  if (requested.allowed_apps.size() > kMaxAllowedApps) return support::fail("Choose no more than 128 applications");
  for (const auto& app : requested.allowed_apps) {
    if (!identifier(app) || own_application(app, own))
      return support::fail("Choose valid applications other than Orvella itself");
  }
  auto& list = requested.allowed_apps;
  // std::unique only drops neighbouring equals, so the list is sorted first: {"b.x", "a.x", "b.x"}
  // becomes {"a.x", "b.x"}.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  // With both features off, neither consent nor a chosen application is required, so everything
  // can be switched off at any time.
  if (requested.control_enabled || requested.appshots_enabled) {
    if (requested.consent_revision != kConsentRevision)
      return support::fail("Review and accept application access before enabling this feature");
    if (list.empty() && !requested.all_apps)
      return support::fail("Choose at least one allowed application before enabling this feature");
  }
  return requested;
}

// True when something controllable under `current` no longer is under `next`. From {"a.x", "b.x"}
// to {"a.x", "c.x"} narrows, since "b.x" is lost; adding "c.x" to the full list does not.
bool narrows_control(const ComputerPreferences& current, const ComputerPreferences& next) {
  if (!current.control_enabled) return false;
  if (!next.control_enabled || next.consent_revision != current.consent_revision) return true;
  // Control is on in both from here, under the same consent. Going from all applications to a list
  // counts as narrowing however long the list is, and the lists matter only when neither side
  // allows all.
  if (current.all_apps) return !next.all_apps;
  if (next.all_apps) return false;
  return std::ranges::any_of(current.allowed_apps, [&](const std::string& app) {
    return std::ranges::find(next.allowed_apps, app) == next.allowed_apps.end();
  });
}

// Accepts an object or an array in field order. Absent keys and a shorter array keep the defaults,
// so [true] sets only controlEnabled, while an unknown key or a seventh value is refused. The
// result is built in `out`, leaving `value` untouched when a field throws.
void read_preferences(const Json& j, ComputerPreferences& value) {
  ComputerPreferences out;
  if (j.is_object()) {
    for (const auto& [key, member] : j.items()) {
      const auto found = std::ranges::find(kPreferenceKeys, key);
      if (found == std::end(kPreferenceKeys))
        refuse_preferences(j, "unknown field `" + key +
                                  "`, expected one of `controlEnabled`, `lockedUseEnabled`, `appshotsEnabled`, "
                                  "`allowedApps`, `allApps`, `consentRevision`");
      read_preference_field(static_cast<std::size_t>(found - std::begin(kPreferenceKeys)), member, out);
    }
  } else if (j.is_array()) {
    if (j.size() > std::size(kPreferenceKeys))
      refuse_preferences(j, "invalid length " + std::to_string(j.size()) + ", expected at most 6 values");
    for (std::size_t i = 0; i < j.size(); ++i) read_preference_field(i, j[i], out);
  } else {
    throw nlohmann::detail::type_error::create(
        302, "invalid type: " + std::string(j.type_name()) + ", expected struct ComputerPreferences", &j);
  }
  value = std::move(out);
}

std::string encode(const ComputerPreferences& value) {
  support::json::OrderedJson j = value;
  return j.dump();
}

}  // namespace computer::policy

namespace computer {

// Held by update_preferences from reading the file until it returns, so two updates cannot both
// start from the same old preferences and lose one change.
license::PoisonMutex PREFERENCES;
license::PoisonMutex ACTION;

namespace {

using policy::ComputerPreferences;

// The file's bytes, none when it does not exist.
support::Result<std::optional<std::string>> preferences_bytes(const std::filesystem::path& file) {
  // Close-on-exec keeps this descriptor out of programs the application launches.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist counts as none. Any other failure, such as missing rights,
    // is an error, so it is not mistaken for default preferences.
    if (errno == ENOENT) return std::optional<std::string>();
    return support::fail(std::string(kUnreadable));
  }
  std::string bytes;
  char buffer[8192];
  bool failed = false;
  // Going on at exactly the limit lets the next read tell a file that ends there from a longer
  // one. At most one buffer beyond the limit is collected, however large the file is.
  while (bytes.size() <= kMaxPreferencesFile) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is repeated and must be sorted out before the failure test
    // below.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return support::fail(std::string(kUnreadable));
  if (bytes.size() > kMaxPreferencesFile) return support::fail(std::string(kInvalid));
  return std::optional(std::move(bytes));
}

}  // namespace

support::Result<std::filesystem::path> storage_root(host::App& app) {
  const auto& dir = app.dirs().app_data;
  if (dir.empty()) return support::fail(std::string(kNoSettingsDirectory));
  return dir;
}

support::Result<std::filesystem::path> store(host::App& app) { return TRY(storage_root(app)) / kPreferencesFile; }

// A missing file yields default preferences, but a damaged one is an error. update_preferences
// stops on that error as well, so it does not overwrite a file it could not understand.
support::Result<ComputerPreferences> read(const std::filesystem::path& file) {
  const auto bytes = TRY(preferences_bytes(file));
  if (!bytes) return ComputerPreferences{};
  // The limit is the file's own; the reader's only needs to let it through.
  const auto parsed = support::json::parse_strict(*bytes, {.max_bytes = kMaxPreferencesFile});
  if (!parsed) return support::fail(std::string(kUnreadable));
  auto decoded = support::json::decode<ComputerPreferences>(*parsed);
  if (!decoded) return support::fail(std::string(kUnreadable));
  return std::move(*decoded);
}

support::Status write(const std::filesystem::path& file, const ComputerPreferences& value) {
  // A bare file name has no folder to create and is refused before the disk is touched.
  if (!file.has_parent_path()) return support::fail(std::string(kNoSettingsDirectory));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return support::fail("Could not create application settings directory");
  const auto bytes = support::json::dump(support::json::OrderedJson(value));
  if (!bytes) return support::fail("Could not encode application access settings");
  const auto written = support::files::write_atomic_steps(file, *bytes);
  if (!written) {
    // Only a failure in the rename step gets the "replace" text; a failure in another step is
    // reported as a failed save.
    return support::fail(written.error().step == support::files::AtomicStep::rename
                             ? "Could not replace application access settings"
                             : "Could not save application access settings");
  }
  return support::ok();
}

// The first refusal wins: an unreadable file, then an invalid or own identifier, missing consent,
// the feature being off, and finally the list. Since the identifier is tested before all_apps,
// allowing all applications still excludes Orvella itself.
support::Status access(const std::filesystem::path& file, std::string_view own, std::string_view bundle_id,
                       AccessFeature feature) {
  const auto preferences = TRY(read(file));
  if (!policy::identifier(bundle_id) || policy::own_application(bundle_id, own))
    return support::fail(std::string(kCannotAccess));
  if (preferences.consent_revision != policy::kConsentRevision) return support::fail(std::string(kNotAuthorized));
  const bool on = feature == AccessFeature::Control ? preferences.control_enabled : preferences.appshots_enabled;
  if (!on) return support::fail(std::string(kFeatureOff));
  // The listed identifiers are compared exactly, including upper and lower case.
  if (preferences.all_apps || std::ranges::find(preferences.allowed_apps, bundle_id) != preferences.allowed_apps.end())
    return support::ok();
  return support::fail(std::string(kNotAllowed));
}

support::Result<ComputerPreferences> preferences_for_app(host::App& app) { return read(TRY(store(app))); }

// The guard lives until the return, so the AccessSaved callback also runs with PREFERENCES held.
support::Result<ComputerPreferences> update_preferences(host::App& app, const ComputerPreferences& requested) {
  auto guard = PREFERENCES.lock();
  if (!guard) return support::fail(std::string(kSettingsBusy));
  const auto file = TRY(store(app));
  const auto current = TRY(read(file));
  auto next = TRY(policy::update(current, requested, identity::app_identifier));
  if (policy::narrows_control(current, next)) {
    // A new epoch: actions admitted under the wider access stop before it is saved.
    const auto moved = control::change(app, std::nullopt, std::nullopt);
    // Nothing is saved when the epoch cannot move. If the save below fails instead, the epoch has
    // already moved although the old preferences still stand.
    if (!moved) return support::fail(moved.error());
  }
  TRY_STATUS(write(file, next));
  // Reached only after a successful save; without a registered state or callback the step is
  // skipped.
  if (const auto saved = app.try_state<AccessSaved>(); saved && saved->after) saved->after(app);
  return next;
}

support::Result<ComputerPreferences> computer_preferences(host::App& app, std::shared_ptr<host::Webview> webview) {
  TRY_STATUS(caller(app, *webview));
  return read(TRY(store(app)));
}

runtime::Task<support::Result<ComputerPreferences>> computer_update_preferences(host::App& app,
                                                                                std::shared_ptr<host::Webview> webview,
                                                                                ComputerPreferences input) {
  if (auto refused = caller(app, *webview); !refused) co_return support::fail(refused.error());
  constexpr std::string_view kIncomplete = "Application settings change did not complete";
  // The job keeps the application alive while it runs. (The job is made
  // before the co_await: a temporary inside it is destroyed twice by g++ 12.)
  auto work = [shared = app.shared_from_this(), requested = std::move(input)] {
    return update_preferences(*shared, requested);
  };
  // Stays empty when awaiting the job throws, which separates a job that ended abnormally from one
  // that returned an error of its own.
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
  // The screen permission is tested last, so an application that is not allowed gets its access
  // refusal even when screen recording is missing too.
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

// The ticket comes first, so a ticket that no longer holds is reported without reading the file.
support::Status Admission::check() const {
  TRY_STATUS(ticket.check());
  return access(access_file, identity::app_identifier, bundle_id, AccessFeature::Control);
}

// Repeats the whole check right before committing, because the preferences or the epoch may have
// changed since admit.
support::Result<control::Permit> Admission::commit() const {
  TRY_STATUS(check());
  return ticket.commit();
}

support::Result<Admission> admit(host::App& app, std::string bundle_id,
                                 const std::optional<control::ComputerControlEpoch>& expected_epoch) {
  // The ticket is taken before the preferences are read. update_preferences moves the epoch before
  // it saves narrower access, so in the opposite order a ticket of the new epoch could be paired
  // with access read from the old file.
  auto ticket = TRY(control::Ticket::expected(
      app, expected_epoch ? std::optional<std::uint64_t>(expected_epoch->value) : std::nullopt));
  auto file = TRY(store(app));
  TRY_STATUS(access(file, identity::app_identifier, bundle_id, AccessFeature::Control));
  // The identifier is moved only here, after the access check has used it.
  return Admission{ticket, std::move(file), std::move(bundle_id)};
}

}  // namespace computer
