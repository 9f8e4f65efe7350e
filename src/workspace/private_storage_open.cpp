// The opening flow of the start-up and the workspace choice commands.
#include <chrono>

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/config/identity.hpp"
#include "src/account_store/license.hpp"
#include "src/log/logging.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/startup/startup_status.hpp"
#include "src/guards/quit_phase.hpp"
#include "src/windows/windows.hpp"
#include "src/workspace/private_storage_volume.hpp"
#include "support/log.hpp"

namespace private_storage {

namespace {

namespace log = support::log;
using Error = PreparationError;
using Outcome = std::expected<void, PreparationError>;
using private_storage_location::Choice;
using private_storage_location::Selection;

constexpr std::string_view kVerify = "Verify your Orvella account to unlock private storage";
// Each wait for the workspace answer ends after this long, so the account is rechecked about four
// times a second while the question stays open.
constexpr std::chrono::milliseconds kAnswerPoll{250};

std::unexpected<Error> failed(std::string message) { return std::unexpected(Error::failed(std::move(message))); }

// The re-check's outcome: ready, superseded (carrying nothing: the caller
// knows its revision) or failed with a message.
struct Refresh {
  enum class Kind { ready, superseded, failed } kind = Kind::ready;
  std::string message;
};

// Confirms that the start-up still belongs to the same licence revision and account, renewing
// `current` in place when it no longer passes the verifier's check. Revision and verification are
// both tested again after the suspension, since either can change while `verify` runs.
runtime::Task<Refresh> refresh_permit(AccountVerifier& verifier, Verification& current, const std::string& expected,
                                      const std::string& account) {
  // An empty result means the revision is unchanged; otherwise it holds the outcome to return. A
  // read error is a failure, while a missing or different revision counts as superseded.
  const auto same_revision = [&]() -> std::optional<Refresh> {
    const auto revision = license::current_revision();
    if (!revision) return Refresh{Refresh::Kind::failed, revision.error()};
    if (!*revision || **revision != expected) return Refresh{Refresh::Kind::superseded, {}};
    return std::nullopt;
  };
  if (auto r = same_revision()) co_return *r;
  if (!verifier.check(current)) {
    auto again = verifier.verify();
    auto verified = co_await std::move(again);
    if (!verified) {
      const auto kind = verified.error().kind;
      // These two kinds mean signing in again can help, so they lead to `reauthenticate` through
      // `not_ready`. Other kinds keep the sign-in and only report a message.
      if (kind == FailureKind::NoCredentials || kind == FailureKind::Rejected)
        co_return Refresh{Refresh::Kind::superseded, {}};
      co_return Refresh{Refresh::Kind::failed, std::string(kVerify)};
    }
    current = std::move(*verified);
  }
  // A renewed verification may name a different account than the one whose storage is being
  // opened, so it must not be carried on with.
  if (current.account != account) co_return Refresh{Refresh::Kind::superseded, {}};
  if (auto r = same_revision()) co_return *r;
  if (!verifier.check(current)) {
    co_return Refresh{Refresh::Kind::failed, "Account verification expired while opening the workspace. Try again."};
  }
  co_return Refresh{};
}

// Empty means the caller may go on. Callers return the error at once, so no later step runs on a
// stale account.
std::optional<Error> not_ready(const Refresh& r, const std::string& revision) {
  switch (r.kind) {
    case Refresh::Kind::ready:
      return std::nullopt;
    case Refresh::Kind::superseded:
      return Error::reauthenticate(revision);
    case Refresh::Kind::failed:
      return Error::failed(r.message);
  }
  return std::nullopt;
}

// Detaches the volume of this run unless disarmed.
struct MountGuard {
  // Armed while it holds a path. Resetting it is the only way to keep the volume attached when the
  // guard goes out of scope.
  std::optional<fs::path> mount_point;
  ~MountGuard() {
    if (mount_point) (void)volume::detach(*mount_point);
  }
};

// The installation's identifiers: a managed Identity, else the shipped one.
Identity identity_of(host::App& app) {
  if (auto managed = app.try_state<Identity>()) return *managed;
  return Identity{std::string(identity::app_identifier), std::string(identity::app_identifier)};
}

}  // namespace

// Decides whether a verification failure sends the user back to sign-in or only shows a message;
// `revision` is used only in the first case.
PreparationError PreparationError::verification(FailureKind kind, std::optional<std::string> revision) {
  if (kind == FailureKind::NoCredentials || kind == FailureKind::Rejected) return reauthenticate(std::move(revision));
  return failed(std::string(kVerify));
}

// Runs from verification through choosing and unlocking a workspace to publishing `PROFILE`. After
// the waits on the verifier, the user or the unlock, the account and start-up state are tested
// again before anything is saved or published.
runtime::Task<Outcome> prepare(std::shared_ptr<host::App> app, Identity identity) {
  auto startup = app->try_state<startup_status::Startup>();
  if (!startup) co_return failed(std::string(startup_status::kUnavailable));
  startup->stage(startup_status::Phase::openingStorage);
  log::info(kLogTarget, "Opening private account storage");

  const auto read = license::current_revision();
  if (!read) co_return failed(read.error());
  // No revision exists yet, so there is none to pass along; later sign-in requests carry
  // `revision`.
  if (!*read) co_return std::unexpected(Error::reauthenticate(std::nullopt));
  const std::string revision = **read;

  auto verifier = app->try_state<AccountVerifier>();
  if (!verifier) co_return failed("Account verification is unavailable");
  log::info(kLogTarget, "Verifying account before private storage");
  std::expected<Verification, VerifyFailure> first;
  {
    auto verify = verifier->verify();
    first = co_await std::move(verify);
  }
  if (!first) co_return std::unexpected(Error::verification(first.error().kind, revision));
  log::info(kLogTarget, "Private storage account verified");
  Verification verification = std::move(*first);
  const std::string account = verification.account;

  const fs::path data_dir = app->dirs().app_data;
  if (data_dir.empty()) co_return failed(std::string(kDirectoryUnavailable));
  // The digest, not the account itself, names the selection files, so the account does not appear
  // in the file name.
  const std::string name = volume::digest(account);
  // The lambda captures locals by reference. That holds because they live in the coroutine frame
  // and the work is awaited before the frame moves on.
  auto inspected = co_await runtime::blocking([&] {
    return private_storage_location::inspect(data_dir, identity.identifier, name, Selection::saved(), identity.fixed);
  });
  if (!inspected) co_return failed(inspected.error());
  private_storage_location::Plan plan = std::move(*inspected);

  // Carries the message of a failed unlock into the next round's question.
  std::optional<std::string> remembered_error;
  std::optional<volume::Opened> opened;
  private_storage_location::Location location;
  // One round settles a choice, saves it and tries to unlock. It repeats only after a previous
  // workspace failed to open; other failures leave the function.
  while (!opened) {
    {
      auto check = refresh_permit(*verifier, verification, revision, account);
      const auto refreshed = co_await std::move(check);
      if (auto e = not_ready(refreshed, revision)) co_return std::unexpected(*e);
    }
    // The refresh above may have suspended, so the start-up is asked again whether opening may
    // continue.
    if (auto opening = startup->opening(); !opening) co_return failed(opening.error());

    std::optional<Choice> choice = plan.choice;
    if (!choice) {
      // Without a previous workspace there is nothing to choose between, so an undecided plan
      // stops here instead of asking.
      if (!plan.previous) co_return failed("The previous local workspace is unavailable; no data was changed");
      // The exchange empties `remembered_error`, so a message is shown with one question and not
      // repeated by a later one.
      auto asked = startup->choose(revision, name, plan.current_exists, std::exchange(remembered_error, std::nullopt));
      if (!asked) co_return failed(asked.error());
      auto answer = std::move(*asked);
      {
        auto show = app->run_on_main([app] { return windows::LicenseWindow::create(*app); });
        const auto shown = co_await std::move(show);
        // The outer result covers the run on the main thread, the inner one the creation of the
        // window. Without a window nobody could answer, so either failure ends the wait before it
        // begins.
        if (!shown || !*shown) co_return failed("Cannot show local workspace selection");
      }
      while (!choice) {
        auto wait = runtime::with_timeout(support::Clock::system(), kAnswerPoll, answer.recv());
        auto got = co_await std::move(wait);
        // Two layers: an empty outer value is a timeout and leads to the account checks below,
        // while an empty inner value means the answer will not come.
        if (got) {
          if (!*got) co_return failed("Workspace selection was canceled");
          choice = **got;
          break;
        }
        if (verifier->check(verification)) continue;
        // The verification lapsed during the wait. A changed revision moves the stage to sign-in
        // first; otherwise the permit is renewed and the wait for the same answer goes on.
        const auto now = license::current_revision();
        if (!now) co_return failed(now.error());
        if (!*now || **now != revision) {
          startup->stage(startup_status::Phase::signIn);
          co_return std::unexpected(Error::reauthenticate(revision));
        }
        auto check = refresh_permit(*verifier, verification, revision, account);
        const auto refreshed = co_await std::move(check);
        if (auto e = not_ready(refreshed, revision)) co_return std::unexpected(*e);
      }
    }

    // The selection is written inside the revision check, so an answer given for one sign-in is
    // not saved under another. `ran()` tells a refusal, where the callback did not run, from a
    // failure inside the callback.
    auto saved = license::with_current_revision(revision, [&]() -> support::Result<private_storage_location::Plan> {
      if (!verifier->check(verification)) return support::fail("The account changed before selecting its workspace");
      // The answer may arrive after the start-up has left this phase; saving then would act on a
      // canceled opening.
      const auto status = startup->status();
      if (!status || status->phase != startup_status::Phase::openingStorage) {
        return support::fail(std::string(startup_status::kCanceled));
      }
      return private_storage_location::save(data_dir, identity.identifier, name, Selection::of(*choice),
                                            identity.fixed);
    });
    if (!saved.ran()) co_return failed(saved.refusal);
    if (!*saved.result) co_return failed(saved.result->error());
    // The location is taken from the plan that `save` returned, not from the one inspected before
    // the question.
    plan = std::move(**saved.result);
    location = *choice == Choice::previous ? *plan.previous : plan.current;

    // Stays empty if the work throws, which separates an interrupted attempt from one that
    // finished with an error message.
    std::optional<support::Result<volume::Opened>> attempt;
    try {
      auto work = runtime::blocking([&] {
        log::info(kLogTarget, "Unlocking selected private storage volume");
        const volume::KeyPhase phase = [startup](bool awaiting) {
          // The stage must return to `openingStorage` once the keychain wait is over, because the
          // clearing step after a failed unlock refuses any other phase.
          startup->stage(awaiting ? startup_status::Phase::awaitingKeychain : startup_status::Phase::openingStorage);
        };
        return volume::open_with_keychain_status(location.path / "private", location.identifier, account,
                                                 location.previous, phase);
      });
      attempt.emplace(co_await std::move(work));
    } catch (const std::exception&) {
    }
    if (!attempt) co_return failed("Private storage preparation was interrupted");
    if (*attempt) {
      opened.emplace(std::move(**attempt));
      break;
    }
    const std::string message = attempt->error();
    // Only a failed previous workspace leads back to the question. If the current one fails there
    // is no other to fall back on, so its message ends the opening.
    if (*choice == Choice::previous && plan.previous) {
      auto cleared = license::with_current_revision(revision, [&]() -> support::Result<private_storage_location::Plan> {
        const auto status = startup->status();
        if (!status || status->phase != startup_status::Phase::openingStorage) {
          return support::fail(std::string(startup_status::kCanceled));
        }
        // The saved choice is cleared as well as the one in memory; otherwise the next start would
        // read it back and try the same failing workspace without asking.
        return private_storage_location::save(data_dir, identity.identifier, name, Selection::undecided(),
                                              identity.fixed);
      });
      if (!cleared.ran()) co_return failed(cleared.refusal);
      if (!*cleared.result) co_return failed(cleared.result->error());
      plan = std::move(**cleared.result);
      remembered_error = message;
      continue;
    }
    co_return failed(message);
  }

  // The volume is attached from here on, so each early return below detaches it through this
  // guard.
  MountGuard guard{opened->mount_point};
  {
    // Unlocking may have waited on the keychain for a long time, so the account is confirmed once
    // more before its profile is published.
    auto check = refresh_permit(*verifier, verification, revision, account);
    const auto refreshed = co_await std::move(check);
    if (auto e = not_ready(refreshed, revision)) co_return std::unexpected(*e);
  }
  // The consent is looked up only when the plan flags a legacy import; otherwise the short circuit
  // skips it.
  const bool legacy_import = plan.current_legacy_import && existing_migration_consent(location.path, account);
  if (auto opening = startup->opening(); !opening) co_return failed(opening.error());
  log::info(kLogTarget, "Protecting account startup logs");
  // The logs move onto the mounted volume before the profile is published. If that fails, no
  // profile is set and the guard detaches the volume.
  if (auto moved = logging::make_private(opened->mount_point); !moved) co_return failed(moved.error());
  const fs::path log_dir = app->dirs().app_log;
  if (log_dir.empty()) co_return failed("Application log directory is unavailable");
  // The profile takes over the volume's lease. The descriptor sits behind a shared pointer, so it
  // stays open until the last copy of the profile is gone.
  Profile profile{opened->mount_point,
                  account,
                  revision,
                  location.path,
                  log_dir,
                  verification.user,
                  legacy_import,
                  std::make_shared<support::UniqueFd>(std::move(opened->lease))};
  if (!PROFILE.set(std::move(profile))) co_return failed(std::string(kAlreadyOpened));
  // Disarmed only after `set` succeeded: from now on the published profile relies on the mount.
  guard.mount_point.reset();
  co_return Outcome{};
}

// ---- the workspace choice commands ----

support::Result<WorkspaceOptions> private_workspace_options(std::shared_ptr<host::Webview> webview) {
  auto app = webview->app();
  if (!app) return support::fail(std::string(kDirectoryUnavailable));
  return workspace_options(*app, identity_of(*app));
}

// The order matters: sign out, forget the saved choice, close storage, then restart, so that the
// next start asks the workspace question. A failed step returns its error and the later ones do
// not run.
runtime::Task<support::Status> request_private_workspace_choice(std::shared_ptr<host::Webview> webview) {
  const auto options = private_workspace_options(webview);
  if (!options) co_return support::fail(options.error());
  if (!options->previous_available) co_return support::fail("No previous local workspace was found for this account");
  auto app = webview->app();
  if (!app) co_return support::fail(std::string(kDirectoryUnavailable));
  {
    auto lock = logout(app);
    const auto locked = co_await std::move(lock);
    if (!locked) co_return locked;
  }
  // The user is already signed out here, so the error is also put into the start-up status and the
  // licence window is opened to show it.
  if (auto cleared = request_workspace_choice(*app, identity_of(*app)); !cleared) {
    if (auto startup = app->try_state<startup_status::Startup>()) startup->close_failed(cleared.error());
    auto show = app->run_on_main([app] { (void)windows::LicenseWindow::create(*app); });
    (void)co_await std::move(show);
    co_return cleared;
  }
  {
    // Storage is closed before the restart is requested, and a failure to close it returns without
    // restarting.
    auto close = task_shutdown::close_storage(*app);
    const auto closed = co_await std::move(close);
    if (!closed) co_return closed;
  }
  app->request_restart();
  co_return support::ok();
}

}  // namespace private_storage
