/*
 * Guards access to the signed-in account's private storage and answers the questions that depend
 * on it: the service's environment, the page's storage directory, a pending legacy import and the
 * workspace choice. Most of these first pass through one check that storage is unlocked, belongs
 * to the current sign-in and is mounted. Changes to the choice run inside a call tied to a license
 * revision, so they are refused when the sign-in has moved on. The import state is read from small
 * JSON records, where an unreadable record counts as absent.
 */
#include "src/workspace/private_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/account_store/license.hpp"
#include "src/service/server.hpp"
#include "src/startup/startup_status.hpp"
#include "src/workspace/private_storage_volume.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace private_storage {


namespace {

using support::fail;

// In bytes; bounds both the consent record and the migration record.
constexpr std::size_t kConsentLimit = 4096;

std::string text_of(const fs::path& path) { return support::utf8::lossy(path.native()); }

// A private record read like every other private file: not through a link,
// owned by this user, one link, at most `limit` bytes.
std::optional<nlohmann::json> read_record(const fs::path& path, std::size_t limit) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link fails the regular-file test. Checking the
  // size here avoids loading a large file at all.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(limit)) {
    return std::nullopt;
  }
  auto bytes = volume::read_owned(path);
  // The size is tested again because the file can grow between the first check and the read.
  if (!bytes || bytes->size() > limit) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, so callers see the
  // same empty result as for a missing file.
  auto json = nlohmann::json::parse(*bytes, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// The string test has to precede get_ref, which throws on another type. A missing record, a
// non-object or a non-string account all count as no match.
bool names_account(const std::optional<nlohmann::json>& record, std::string_view account) {
  if (!record || !record->is_object()) return false;
  const auto it = record->find("account");
  return it != record->end() && it->is_string() && it->get_ref<const std::string&>() == account;
}

std::shared_ptr<host::App> app_of(std::shared_ptr<host::Webview> webview) { return webview ? webview->app() : nullptr; }

}  // namespace


// ---- the storage root and the service environment ----

support::Result<fs::path> mounted_root() {
  const auto profile = PROFILE.get();
  // The checks run from cheap to costly, and each failure has its own error: locked or no profile,
  // then a sign-in other than the one the profile was made for, then the volume itself. No license
  // revision at all is treated like a different one.
  if (LOCKED.load() || !profile) return fail(std::string(kLocked));
  const auto revision = TRY(license::current_revision());
  if (!revision || *revision != profile->revision) return fail(std::string(kPreviousSignIn));
  TRY_STATUS(volume::mounted(profile->storage_root));
  return profile->storage_root;
}

// Built only after the root check succeeds, so a locked or unmounted workspace yields an error and
// no partial list. The data, config, cache, state and temporary directories all point below the
// root: with root "/r", XDG_CACHE_HOME is "/r/cache".
support::Result<std::vector<std::pair<std::string, std::string>>> environment() {
  const auto at = TRY(mounted_root());
  const auto profile = PROFILE.get();
  return std::vector<std::pair<std::string, std::string>>{
      {"ORVELLA_PRIVATE_ROOT", text_of(at)},
      {"ORVELLA_PRIVATE_ACCOUNT", profile->account},
      {"ORVELLA_PRIVATE_REQUIRED", "1"},
      {"ORVELLA_PRIVATE_LEGACY_IMPORT", profile->legacy_import ? "1" : "0"},
      {"ORVELLA_PRIVATE_LEGACY_USER", profile->user.value_or("")},
      {"ORVELLA_PRIVATE_LEGACY_DESKTOP", text_of(profile->profile_directory)},
      {"ORVELLA_PRIVATE_LEGACY_LOGS", text_of(profile->log_directory)},
      {"XDG_DATA_HOME", text_of(at / "data")},
      {"XDG_CONFIG_HOME", text_of(at / "config")},
      {"XDG_CACHE_HOME", text_of(at / "cache")},
      {"XDG_STATE_HOME", text_of(at / "state")},
      {"TMPDIR", text_of(at / "tmp")},
  };
}

support::Result<std::optional<std::string>> private_storage_root(std::shared_ptr<host::Webview>) {
  // No profile is a success without a value, which the caller can tell apart from the error given
  // when a profile exists but its storage cannot be used.
  if (!PROFILE.is_set()) return std::optional<std::string>();
  const auto at = TRY(mounted_root());
  return std::optional<std::string>(text_of(at / "ui"));
}

// ---- the legacy import ----

bool existing_migration_consent(const fs::path& profile_directory, std::string_view account) {
  return names_account(read_record(profile_directory / "private" / "legacy-owner.json", kConsentLimit), account);
}

// True only when the profile asks for the import and the consent record names this same account.
// From then on the import counts as pending until its record says "done": a missing or unreadable
// record, or {"phase": "copy"}, still gives true.
bool migration_pending(host::App&) {
  const auto profile = PROFILE.get();
  if (!profile || !profile->legacy_import) return false;
  if (!existing_migration_consent(profile->profile_directory, profile->account)) return false;
  const auto record = read_record(profile->storage_root / "migration.json", kConsentLimit);
  if (!record || !record->is_object()) return true;
  const auto phase = record->find("phase");
  return !(phase != record->end() && phase->is_string() && phase->get_ref<const std::string&>() == "done");
}

// ---- the workspace choice ----

support::Result<WorkspaceOptions> workspace_options(host::App& app, const Identity& identity) {
  // Called for its checks alone; the path is not needed here.
  TRY(mounted_root());
  const auto& dir = app.dirs().app_data;
  if (dir.empty()) return fail(std::string(kDirectoryUnavailable));
  const auto profile = PROFILE.get();
  const auto plan =
      TRY(private_storage_location::inspect(dir, identity.identifier, volume::digest(profile->account),
                                            private_storage_location::Selection::saved(), identity.fixed));
  // The only thing reported is whether the inspection found a previous location.
  return WorkspaceOptions{plan.previous.has_value()};
}

support::Status request_workspace_choice(host::App& app, const Identity& identity) {
  TRY(mounted_root());
  const auto& dir = app.dirs().app_data;
  if (dir.empty()) return fail(std::string(kDirectoryUnavailable));
  const auto profile = PROFILE.get();
  // The undecided selection is stored only while the profile's revision is still the current one,
  // so a choice cannot be reset on behalf of an earlier sign-in.
  auto saved = license::with_current_revision(profile->revision, [&] {
    return private_storage_location::save(dir, identity.identifier, volume::digest(profile->account),
                                          private_storage_location::Selection::undecided(), identity.fixed);
  });
  // The refusal has to be tested first: when the revision no longer matched, the save did not run
  // and there is no result to look at.
  if (!saved.ran()) return fail(saved.refusal);
  if (!*saved.result) return fail(saved.result->error());
  return support::ok();
}

// No service state, no child and a child that has exited all give an empty success. An exited
// process is not reported because the system may give its number to another one.
support::Result<std::optional<std::uint32_t>> owned_service_pid(host::App& app) {
  // The slot's lock is held only while the handle is copied out.
  auto state = app.try_state<server::ServerState>();
  if (!state) return std::optional<std::uint32_t>();
  const auto child = state->owned_child();
  if (!child || child->has_exited()) return std::optional<std::uint32_t>();
  return child->pid();
}

// ---- commands ----

support::Status choose_private_workspace(std::shared_ptr<host::Webview> webview, std::string id,
                                         private_storage_location::Choice choice) {
  auto app = app_of(webview);
  auto startup = app ? app->try_state<startup_status::Startup>() : nullptr;
  if (!startup) return fail(std::string(startup_status::kUnavailable));
  const auto revision = TRY(license::current_revision());
  if (!revision) return fail("Sign in before opening a workspace");
  // The revision just read is passed on and also guarded, so if the sign-in changes between the
  // two steps the answer is refused instead of being applied to the wrong account.
  auto answered = license::with_current_revision(*revision, [&] { return startup->answer(id, *revision, choice); });
  if (!answered.ran()) return fail(answered.refusal);
  return *answered.result;
}

}  // namespace private_storage
