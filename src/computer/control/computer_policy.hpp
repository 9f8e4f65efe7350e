// Per-application Computer Use access preferences: which applications the
// agent may touch and with which feature, kept in "computer-access.json" in the
// application data folder. Nothing is cached: every decision reads the file
// again, so a saved change governs the very next operation. Without a file
// everything is off; an unreadable or invalid file refuses every decision.
// The record, its rules and the file itself are computer_access's.
#pragma once

#include <atomic>

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/computer/computer.hpp"
#include "src/computer/computer_access.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/guards/account_revision.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer {

inline constexpr std::string_view kCannotAccess = "This application cannot be accessed";
inline constexpr std::string_view kNotAuthorized = "Application access has not been authorized";
inline constexpr std::string_view kFeatureOff = "This computer feature is turned off";
inline constexpr std::string_view kNotAllowed = "This application is not in your allowed applications";
inline constexpr std::string_view kSettingsBusy = "Application settings are temporarily unavailable";

// The feature whose switch an access decision checks.
enum class AccessFeature { Control, Appshots };

// Serializes updates of the preferences; taken before the control gate's lock.
// Poisoned for good by an update that ends abnormally while holding it.
extern license::PoisonMutex PREFERENCES;
// Raised, under PREFERENCES, by every saved update of the preferences: a task
// that decided under one generation and awaited since (a start of window
// sharing) checks the access again when it moved.
extern std::atomic<std::uint64_t> PREFERENCES_GENERATION;
// A lock that is only ever tried, never waited for, and whose hold may pass
// from thread to thread: a task holds it across its waits and lets go of it on
// whichever thread it resumes. Poisoned for good by a holder that lets go of
// it while an exception unwinds.
class ActionGate {
 public:
  enum class Refusal { poisoned, busy };
  class Guard {
   public:
    explicit Guard(ActionGate& gate) : gate_(&gate), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    ActionGate* gate_;
    int exceptions_;
  };
  std::expected<Guard, Refusal> try_lock();

 private:
  std::mutex state_;
  bool held_ = false;
  bool poisoned_ = false;
};

// Held by the one Computer Use action, inspection, observation or snapshot in
// progress. Poisoned for good by one that ends abnormally while holding it.
extern ActionGate ACTION;
inline constexpr std::string_view kActionBusy = "Another computer action is still in progress";

// Runs `work` (giving a support::Result) holding ACTION, which is only ever
// tried: held by another operation, or poisoned, the answer is kActionBusy.
template <class F>
auto with_action(F&& work) -> decltype(work()) {
  auto held = ACTION.try_lock();
  if (!held) return support::fail(std::string(kActionBusy));
  return work();
}

// Nothing when `bundle_id` may be used with `feature` under the preferences
// stored in `file`, else the refusal.
support::Status access(const std::filesystem::path& file, std::string_view own, std::string_view bundle_id,
                       AccessFeature feature);
// What an action, inspection or observation was admitted with: its control
// ticket, the access file and the target application.
struct Admission {
  control::Ticket ticket;
  std::filesystem::path access_file;
  std::string bundle_id;

  // The ticket's check, then the access decision for control: repeated
  // before every step that reads or changes the target.
  support::Status check() const;
  // The check, then the ticket's commit: the held control gate.
  support::Result<control::Permit> commit() const;
};

// Admits an operation on `bundle_id`: the ticket of `expected_epoch` (the
// current epoch when none), the access file, and the access decision for
// control; the first refusal is the answer.
support::Result<Admission> admit(host::App& app, std::string bundle_id,
                                 const std::optional<control::ComputerControlEpoch>& expected_epoch);

inline constexpr std::string_view kAppshotsNeedScreenRecording =
    "Allow Screen Recording in macOS settings before using Appshots";

// The application an Appshot would capture: the one in front, read twice
// around the check that the desktop session is the active, unlocked one, when
// Appshots may use it under the preferences stored in `file` and the
// application may read the screen. Accessibility is not required.
support::Result<ComputerApplication> appshots_target(desktop::WindowSystem& system, const std::filesystem::path& file,
                                                     std::string_view own);
// The same over the application's window system and preferences.
support::Result<ComputerApplication> appshots_target(host::App& app);

// What a saved change of the preferences sets off beside Computer Use (the
// Appshots shortcut applies its key again): a managed state that the
// application's set-up registers; called on the thread that saved.
struct AccessSaved {
  std::function<void(host::App&)> after;
};

// The update of the preferences under PREFERENCES: read, validate against the
// stored ones, start a new control epoch when control access narrowed, save,
// then tell AccessSaved. Answers the preferences as stored.
support::Result<policy::ComputerPreferences> update_preferences(host::App& app,
                                                                const policy::ComputerPreferences& requested);

}  // namespace computer

namespace computer {

// Command `computer_preferences`: the stored preferences, for the main window's
// own page.
support::Result<policy::ComputerPreferences> computer_preferences(host::App& app,
                                                                  std::shared_ptr<host::Webview> webview);
// Command `computer_update_preferences`: update_preferences on the blocking
// pool, for the main window's own page.
runtime::Task<support::Result<policy::ComputerPreferences>> computer_update_preferences(
    host::App& app, std::shared_ptr<host::Webview> webview, policy::ComputerPreferences input);

}  // namespace computer
