// The sign-in gate and the gated transitions of the start-up.
//
// The gate is a managed watch value of an optional account revision, replaced
// after every completed sign-in (never cleared). A gated transition runs its
// step on the main thread, with the account-write lock held, only under the
// account revision that is current then; while no usable revision exists it
// shows the sign-in window and waits for the gate to change, without a limit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace license_gate {

using GateReceiver = runtime::WatchReceiver<std::optional<std::string>>;

class ActivationGate {
 public:
  ActivationGate();
  // Sets the revision under which a sign-in completed; wakes every receiver,
  // also when the text is unchanged.
  void replace(std::string revision);
  // A receiver that has seen the current value.
  GateReceiver subscribe() const;
  std::optional<std::string> current() const;

 private:
  runtime::WatchSender<std::optional<std::string>> sender_;
};

inline constexpr std::string_view kOpenLoginFailed = "Failed to open login window: ";
inline constexpr std::string_view kGateClosed = "The native sign-in gate closed";
inline constexpr std::string_view kScheduleFailed = "Failed to schedule startup window transition";
inline constexpr std::string_view kInterrupted = "Startup window transition was interrupted";

// What a step gives: nothing (null) or a window it created.
using StepValue = std::shared_ptr<host::Window>;
// A step's action; runs on the main thread under the account-write lock.
using Action = std::function<support::Result<StepValue>(host::App&)>;
// The main-thread step's reply: a value (the action ran), nullopt (the account
// changed meanwhile; the loop starts over) or an error text.
using StepReply = support::Result<std::optional<StepValue>>;

// The accepted revision of one start-up: taken out by each transition when it
// compares, written back with the revision its step ran under.
using Accepted = std::optional<std::string>;

// Where a transition reads the current revision (normally license::current_revision).
using RevisionSource = std::function<support::Result<std::optional<std::string>>()>;
RevisionSource current_revision_source();

// Runs `action` under the current revision, waiting at the gate (with the
// sign-in window shown) as long as no usable revision exists. The application
// is held only while a turn needs it. An empty action does no work: the
// transition only gives the revision it passed with (in `accepted`).
runtime::Task<support::Result<StepValue>> transition(std::weak_ptr<host::App> app, GateReceiver& gate,
                                                     Accepted& accepted, Action action,
                                                     RevisionSource source = current_revision_source());

// Waits, at the sign-in window, for a sign-in other than `stale`; gives its revision.
runtime::Task<support::Result<std::string>> reauthenticate(std::weak_ptr<host::App> app, std::string stale);

// Posts `action` to the main thread and gives its reply.
runtime::Task<StepReply> activation_transition(std::shared_ptr<host::App> app, std::string revision, Action action);

// The gated steps of the start-up.
Action confirm_sign_in();
Action loading_window();  // gives the loading window
Action main_window();
Action close_sign_in_window();

inline constexpr std::string_view kProfileOpened = "Close the previous private account before completing sign-in";
inline constexpr std::string_view kNoSignIn = "Sign-in is no longer available";
inline constexpr std::string_view kRecreateFailed = "Failed to recreate main window: ";
inline constexpr std::string_view kHandoffInterrupted = "Native sign-in handoff was interrupted";

// What a completed sign-in still has to do once the account-write lock is
// released: nothing, or (the start-up has finished already) bring the main
// window up in place of the sign-in window.
enum class Followup { none, main_window };

// Checks that the stored sign-in can complete (run under the revision guard).
support::Result<Followup> complete_activation(host::App& app);
// Under the account-write lock and only while `revision` is the current
// account revision: the caller's own check `before` (when given), the
// activation, and the sign-in gate released with `revision`. Blocking.
support::Result<Followup> activate_at(host::App& app, const std::string& revision,
                                      const std::function<support::Status()>& before = {});
// The window work of a completion after the start-up; main thread.
support::Status finish_activation(host::App& app, Followup followup);

// The commands.
runtime::Task<support::Status> complete_activation_if_current(host::App& app, std::string expected_revision);
runtime::Task<support::Status> show_license_window(host::App& app);

}  // namespace license_gate

namespace license {

// Signs out (the command `clear_license`). Before any private profile or local
// service exists it only clears the account token; otherwise it stops the
// account's work (sign-out lock), clears the token, closes the private storage
// and restarts the application at the sign-in window.
runtime::Task<support::Status> clear_license(host::App& app);

}  // namespace license
