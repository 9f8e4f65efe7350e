// The private workspace of the signed-in account: at most one private profile
// is open per process, the encrypted volume of that account. This module holds
// the profile cell (`PROFILE`, `LOCKED`), the storage root and the environment
// that points the local service into the volume, the opening flow (`prepare`:
// verification, the workspace question, the volume, `PROFILE`; this edition's
// start-up does not run it and asks no workspace question, it goes on from the
// sign-in gate to the local service), the workspace choice commands, the
// closing sequence before an exit (`before_exit`) and the sign-out lock
// (`logout`). The opening flow and the closing sequence are the sources
// private_storage_open.cpp and private_storage_close.cpp.
//
// The volume itself is `src/workspace/private_storage_volume`, the holders
// check `src/workspace/private_storage_processes`, the workspace key
// `src/workspace/private_storage_keychain`, the choice of profile directory
// `src/workspace/private_storage_location`.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "src/guards/profile.hpp"
#include "src/workspace/private_storage_location.hpp"
#include "support/clock.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace private_storage {

// The log target of the private storage lines.
inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::private_storage";

namespace fs = std::filesystem;

inline constexpr std::string_view kAlreadyOpened = "Private storage was already opened";
// The refusals of the commands' caller column: any window's own web view, a
// main window's own web view, the sign-in window's own web view.
inline constexpr std::string_view kOnlyApplicationWindows = "Private storage is available only to application windows";
inline constexpr std::string_view kSettingsWindowsOnly =
    "Local workspace settings are available only in application windows";
inline constexpr std::string_view kSelectionWindowOnly =
    "Workspace selection is available only in its local application window";
inline constexpr std::string_view kDirectoryUnavailable = "Private storage directory is unavailable";

struct WorkspaceOptions {
  bool previous_available = false;
};
BOOST_DESCRIBE_STRUCT(WorkspaceOptions, (), (previous_available))

// ---- the storage root and the service environment ----

// The private storage root as this module decides it (private_storage::root
// of src/guards/profile answers with it once the application registered it):
// locked, a previous sign-in, or not mounted fail.
support::Result<fs::path> mounted_root();

// The twelve variables that point the local service into the volume, in order.
support::Result<std::vector<std::pair<std::string, std::string>>> environment();
// The command `private_storage_root`: the "ui" folder, or null before any profile.
support::Result<std::optional<std::string>> private_storage_root(std::shared_ptr<host::Webview> webview);

// ---- the legacy import ----
bool existing_migration_consent(const fs::path& profile_directory, std::string_view account);
// True only while an open profile's legacy-data migration is unfinished.
bool migration_pending(host::App& app);

// ---- the account verification, as the opening flow uses it ----

struct Verification {
  std::string account;
  std::optional<std::string> user;
  std::uint64_t epoch = 0;  // which verification of the authority it is
};
enum class FailureKind { NoCredentials, Rejected, Network, Other };
struct VerifyFailure {
  FailureKind kind = FailureKind::Other;
  std::string text;
};
// Managed state: the device authority's three calls. Without it the opening
// flow ends with "Account verification is unavailable".
struct AccountVerifier {
  std::function<runtime::Task<std::expected<Verification, VerifyFailure>>()> verify;
  std::function<bool(const Verification&)> check;
  // Ends once the verification is no longer valid.
  std::function<runtime::Task<void>(Verification)> until_invalid;
};

// ---- opening the workspace ----

struct PreparationError {
  enum class Kind { Reauthenticate, Failed } kind = Kind::Failed;
  std::optional<std::string> revision;  // Reauthenticate: the stale revision
  std::string message;                  // Failed
  static PreparationError failed(std::string message) { return {Kind::Failed, std::nullopt, std::move(message)}; }
  static PreparationError reauthenticate(std::optional<std::string> revision) {
    return {Kind::Reauthenticate, std::move(revision), {}};
  }
  static PreparationError verification(FailureKind kind, std::optional<std::string> revision);
};

// The identifiers of this installation: its own, and the edition's fixed one.
// The commands use a managed Identity when there is one (tests), else the
// application identifier for both.
struct Identity {
  std::string identifier;
  std::string fixed;
};

// The opening flow of the start-up: verifies the account, settles which
// workspace to open (asking the user when the choice is open), opens its
// volume, moves the desktop log into it and publishes the profile.
runtime::Task<std::expected<void, PreparationError>> prepare(std::shared_ptr<host::App> app, Identity identity);

// ---- the workspace choice ----
support::Result<WorkspaceOptions> workspace_options(host::App& app, const Identity& identity);
support::Status request_workspace_choice(host::App& app, const Identity& identity);

// ---- closing and the sign-out lock ----

// The steps of the closing sequence and the sign-out lock that belong to other
// subsystems; `real_closing_steps` is what ships, tests replace entries.
struct ClosingSteps {
  std::shared_ptr<support::Clock> clock = support::Clock::system();
  std::function<runtime::Task<support::Status>(host::App&)> history_shutdown;  // skipped when it is empty
  std::function<void(host::App&)> companion_shutdown;
  std::function<void(host::App&)> dictation_shutdown;
  std::function<support::Status(host::App&)> close_windows;
  std::function<std::vector<std::string>(host::App&)> window_labels;
  std::function<support::Status(host::App&)> close_stores;
  std::function<void()> lock_log;
  std::function<void()> reopen_log;
  std::function<support::Status(const fs::path&)> detach;
  // The sign-out lock's steps of the quit checkpoint.
  std::function<runtime::Task<support::Status>(host::App&)> before_kill;
  std::function<support::Status(host::App&)> kill_ready;
  std::function<void(host::App&)> cancel_checkpoint;
};
ClosingSteps real_closing_steps();
// Managed state: the closing steps in use (the shipped ones when none is managed).
struct Closing {
  ClosingSteps steps;
};

support::Status close_windows(host::App& app);
support::Status close_stores(host::App& app);
runtime::Task<support::Status> before_exit(std::shared_ptr<host::App> app);
runtime::Task<support::Status> logout(std::shared_ptr<host::App> app);

// The owned local service's process id, when one runs.
support::Result<std::optional<std::uint32_t>> owned_service_pid(host::App& app);

// ---- commands ----
support::Status choose_private_workspace(std::shared_ptr<host::Webview> webview, std::string id,
                                         private_storage_location::Choice choice);
support::Result<WorkspaceOptions> private_workspace_options(std::shared_ptr<host::Webview> webview);
runtime::Task<support::Status> request_private_workspace_choice(std::shared_ptr<host::Webview> webview);

namespace volume {
// Detaches the volume mounted at `mount_point` with the installed tools;
// success also when nothing is mounted there.
support::Status detach(const fs::path& mount_point);
}  // namespace volume

}  // namespace private_storage
