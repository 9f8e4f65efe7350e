// The one declaration of every command: its name, whether it runs on the main
// thread inside the dispatcher (sync) or as a task (async), its signature with
// the declared name of every parameter in order (host-supplied ones included),
// and its documentation. The dispatcher and the metadata are both generated
// from this table; a command's body is bound in src/commands/commands.cpp.
//
// Signatures use the short names below. An asynchronous command's body returns
// runtime::Task<Result> for the Result written here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/menubar/appearance.hpp"
#include "src/shortcuts/appshots_shortcut_state.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/commands/commands.hpp"
#include "src/pet/companion_assets.hpp"
#include "src/pet/companion_window_policy.hpp"
#include "src/computer/computer.hpp"
#include "src/computer/computer_capture.hpp"
#include "src/computer/computer_control.hpp"
#include "src/history/computer_history.hpp"
#include "src/history/computer_history_policy.hpp"
#include "src/computer/computer_policy.hpp"
#include "src/computer/computer_preview.hpp"
#include "src/account/desktop_account.hpp"
#include "src/dictation/dictation.hpp"
#include "src/edu/session.hpp"
#include "src/shell/file_commands.hpp"
#include "src/shell/file_openers.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/shell/init_progress.hpp"
#include "src/account/license.hpp"
#include "src/menubar/material.hpp"
#include "src/browser/mcp_app.hpp"
#include "src/menubar/menu_bar.hpp"
#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_location.hpp"
#include "src/service/server.hpp"
#include "src/service/service_recovery.hpp"
#include "src/service/ssh.hpp"
#include "src/service/ssh_policy.hpp"
#include "src/shell/startup_status.hpp"
#include "src/desktop/task_shutdown.hpp"
#include "src/shortcuts/voice_shortcut_state.hpp"
#include "src/windows/window_commands.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace command_table {

using Mode = commands::Mode;

using App = host::App&;
using Webview = commands::CallingWebview;
using Window = commands::CallingWindow;
using WebviewWindow = commands::WindowWithWebview;
// State<T> picks a piece of state by its type, so one row can ask for several:
// await_initialization takes State<server::ServerState> and State<init_progress::InitState> side
// by side. Each one counts as a parameter wherever it stands in the list and needs its own entry
// among the names, which is why that row declares "state", "init_state" and "events". An alias
// template makes no new type, so a template specialised for commands::State<T> matches what the
// table writes here.
template <class T>
using State = commands::State<T>;
// A channel is written as a parameter, inside the parentheses of the signature, and so is counted
// and named like the others. In await_initialization, Channel<server::InitStep> is the third
// parameter and "events" the third name, while the command's final answer,
// server::ServerReadyData, stays in the result type to the left of the parentheses.
template <class T>
using Channel = commands::Channel<T>;
using Text = std::string;
using Secret = support::Secret;  // text that is a token; never logged
// Under R, an optional result keeps three outcomes apart: an error text, success with nothing, and
// success with a value. browser_panel_title returns R<Opt<Text>> for this reason, since a panel
// whose title has not been seen is not a failure. Without R, as in get_license_token, the
// signature leaves no room for an error text and a caller can only be told that there is no value.
template <class T>
using Opt = std::optional<T>;
// As a result, R<List<T>> tells an empty list, which is a success, from an error text. The alias
// takes the element type alone and leaves the allocator at its default, so a list written in a
// result type brings no comma with it; the note on R below says why that matters to the table.
template <class T>
using List = std::vector<T>;
// A result type stands outside the parentheses of its signature, and the preprocessor does not
// treat angle brackets as grouping. A comma there would split the row: std::pair<Text, bool>(App)
// would reach X as two arguments, making six instead of five. The aliases used for results take
// one type each, which keeps such commas out; a result that needs two types should get a named
// type or alias first. Between the parentheses commas do no harm, as in Done(App, Text,
// Opt<Text>).
template <class T>
using R = support::Result<T>;   // a value, or an error text
using Done = support::Status;  // nothing, or an error text

using Epoch = computer::control::ComputerControlEpoch;
using LinuxDisplayBackend = window_commands::LinuxDisplayBackend;
using WslPathMode = file_commands::WslPathMode;
namespace bp = browser_panel;
namespace edu = ::edu::session;

// X(name, mode, signature, (parameter names), documentation)
// clang-format off
#define ORVELLA_COMMANDS(X) \
  /* application shell and start-up */ \
  X(get_startup_status, sync, R<startup_status::Status>(App), ("app"), "") \
  X(retry_startup, async, Done(App), ("app"), "") \
  X(await_initialization, async, R<server::ServerReadyData>(State<server::ServerState>, State<init_progress::InitState>, Channel<server::InitStep>), ("state", "init_state", "events"), "") \
  X(error_report_context, async, Text(App), ("app"), "") \
  X(frontend_log, sync, void(Text), ("message"), " Write a line of the front end into the desktop log.") \
  X(collect_diagnostics, async, R<Text>(App), ("app"), "") \
  X(list_openers, async, R<List<file_openers::OpenerApp>>(Text), ("path"), " The applications that can open the file, the system's default first, each with its name and icon.") \
  X(check_app_exists, sync, bool(Text), ("app_name"), "") \
  X(copy_file_to, sync, Done(Text, Text), ("from", "to"), " Copy a file to the destination that the user chose in the \"Save as\" flow.") \
  X(open_path, sync, Done(App, Text, Opt<Text>), ("app", "path", "app_name"), "") \
  X(resolve_app_path, sync, Opt<Text>(Text), ("app_name"), "") \
  X(reveal_path, sync, Done(Text), ("path"), " Show a file selected in the system file manager.") \
  X(wsl_path, sync, R<Text>(Text, Opt<WslPathMode>), ("path", "mode"), "") \
  X(app_store_remember, sync, Done(App, List<Text>), ("app", "paths"), "") \
  X(get_display_backend, sync, Opt<LinuxDisplayBackend>(), (), "") \
  X(reveal_main_window, sync, void(App), ("app"), " Show the main window once the page has painted its first frame.") \
  X(set_display_backend, sync, Done(LinuxDisplayBackend), ("_backend"), "") \
  X(parse_markdown_command, async, R<Text>(Text), ("markdown"), "") \
  X(save_image, async, R<bool>(App, WebviewWindow, Text, Text), ("app", "window", "filename", "data"), " Save an image sent as a data URL through the native save dialog.") \
  X(save_conversation, async, R<bool>(App, WebviewWindow, Text, Text), ("app", "window", "filename", "content"), " Save a conversation or a project migration file through the native save dialog.") \
  /* quit checkpoint */ \
  X(task_shutdown_cancel, sync, R<bool>(Webview, Text), ("webview", "id"), "") \
  X(task_shutdown_status, sync, R<task_shutdown::ShutdownNotice>(Webview), ("webview"), "") \
  /* account session */ \
  X(get_device_id, sync, R<Text>(App), ("app"), " The per-install device id that binds the account token to this device.") \
  X(get_license_context, sync, R<license::LicenseContext>(), (), " The device id and the current account revision, which let a delayed sign-in callback see that the account was replaced.") \
  X(get_license_status, sync, license::LicenseStatus(), (), " Whether a non-empty account token is stored locally, without asking the account service.") \
  X(get_license_token, sync, Opt<Text>(), (), " The stored account token (empty when signed out).") \
  X(save_gateway_token_if_current, sync, Done(Secret, Text), ("gateway_token", "expected_revision"), " Store the gateway token of a completed sign-in, only while the account revision still equals `expected_revision`.") \
  X(save_license, sync, Done(Secret), ("license_token"), " Store the account token that the account service minted after the browser sign-in.") \
  X(save_license_if_current, sync, R<Text>(Secret, Text), ("license_token", "expected_revision"), "") \
  X(start_oauth_loopback, sync, R<std::uint16_t>(App), ("app"), " Open the loopback callback listener for a browser sign-in and return its port.") \
  X(clear_license, async, Done(App), ("app"), " Clear the stored license token (logout).") \
  X(complete_activation_if_current, async, Done(App, Text), ("app", "expected_revision"), "") \
  X(get_desktop_account, async, R<Opt<desktop_account::DesktopAccount>>(Webview), ("webview"), "") \
  X(open_sign_in_browser, async, Done(App, Text), ("app", "url"), "") \
  X(show_license_window, async, Done(App), ("app"), " Open (or focus) the sign-in window and close the main window.") \
  X(sign_in_native, async, R<Text>(App, Text, Text), ("app", "auth_url", "callback_scheme"), " Present the system sign-in sheet at `auth_url` and return the full callback URL.") \
  /* private workspace */ \
  X(choose_private_workspace, sync, Done(Webview, Text, private_storage_location::Choice), ("webview", "id", "choice"), "") \
  X(private_storage_root, sync, R<Opt<Text>>(Webview), ("webview"), "") \
  X(private_workspace_options, sync, R<private_storage::WorkspaceOptions>(Webview), ("webview"), "") \
  X(request_private_workspace_choice, async, Done(Webview), ("webview"), "") \
  /* local service supervision */ \
  X(get_default_server_url, sync, R<Opt<Text>>(App), ("app"), "") \
  X(get_wsl_config, sync, R<server::WslConfig>(App), ("app"), "") \
  X(install_cli, sync, R<Text>(App), ("app"), "") \
  X(service_recovery_retry, sync, R<service_recovery::RecoveryNotice>(Webview), ("webview"), "") \
  X(service_recovery_status, sync, R<service_recovery::RecoveryNotice>(Webview), ("webview"), "") \
  X(service_recovery_stop, sync, R<service_recovery::RecoveryNotice>(Webview), ("webview"), "") \
  X(set_wsl_config, sync, Done(App, server::WslConfig), ("app", "config"), "") \
  X(ssh_list, sync, R<List<ssh::policy::SshConnection>>(App, Webview, State<ssh::SshState>), ("app", "webview", "state"), "") \
  X(ssh_start, sync, R<ssh::policy::SshConnection>(App, Webview, State<ssh::SshState>, ssh::policy::SshInput), ("app", "webview", "state", "input"), "") \
  X(ssh_stop, sync, R<ssh::policy::SshConnection>(App, Webview, State<ssh::SshState>, Text), ("app", "webview", "state", "id"), "") \
  X(kill_sidecar, async, Done(App), ("app"), "") \
  X(recover_model_connection, async, R<gateway_recovery::ConnectionRecovery>(App, Webview, Text), ("app", "webview", "expected_url"), "") \
  X(restart_desktop, async, Done(App), ("app"), "") \
  X(set_default_server_url, async, Done(App, Opt<Text>), ("app", "url"), "") \
  /* windows and web-view recovery */ \
  X(take_webview_recovery_report, sync, bool(Webview), ("webview"), "") \
  X(new_window, async, Done(App, Opt<Text>), ("app", "dir"), " Create a further main window, opened on `dir` when it is given.") \
  X(open_workflow_window, async, Done(App, Text), ("app", "directory"), "") \
  /* education session */ \
  X(edu_cancel_oauth, sync, Done(Webview), ("webview"), "") \
  X(edu_status, sync, R<edu::EduStatus>(Webview), ("webview"), "") \
  X(edu_accept_terms, async, Done(Webview, Text), ("webview", "version"), "") \
  X(edu_change_password, async, Done(Webview, edu::EduChangePasswordInput), ("webview", "input"), "") \
  X(edu_decline_terms, async, Done(Webview), ("webview"), "") \
  X(edu_forget_session, async, Done(Webview), ("webview"), "") \
  X(edu_invites, async, R<edu::EduInviteGraph>(Webview), ("webview"), "") \
  X(edu_plans_list, async, R<List<edu::EduPlanSpec>>(Webview), ("webview"), "") \
  X(edu_provider_remove, async, Done(Webview, Text), ("webview", "id"), "") \
  X(edu_provider_save, async, R<edu::EduCustomProvider>(Webview, edu::EduCustomProviderInput), ("webview", "input"), "") \
  X(edu_provider_sign_in, async, Done(Webview, Text), ("webview", "id"), "") \
  X(edu_provider_test, async, Done(Webview, Text), ("webview", "id"), "") \
  X(edu_providers_list, async, R<List<edu::EduCustomProvider>>(Webview), ("webview"), "") \
  X(edu_request_access, async, Done(Webview, edu::EduRequestAccessInput), ("webview", "input"), "") \
  X(edu_resume, async, Done(Webview), ("webview"), "") \
  X(edu_send_email_code, async, Done(Webview, edu::EduEmailCodeInput), ("webview", "input"), "") \
  X(edu_set_password, async, Done(Webview, edu::EduSetPasswordInput), ("webview", "input"), "") \
  X(edu_sign_in, async, Done(Webview, edu::EduSignInInput), ("webview", "input"), "") \
  X(edu_sign_in_oauth, async, Done(Webview, edu::EduOAuthInput), ("webview", "input"), "") \
  X(edu_sign_out, async, Done(Webview), ("webview"), "") \
  X(edu_sign_up, async, R<edu::EduRegistered>(Webview, edu::EduSignUpInput), ("webview", "input"), "") \
  /* Computer Use actions and policy */ \
  X(computer_preferences, sync, R<computer::policy::ComputerPreferences>(App, Webview), ("app", "webview"), "") \
  X(computer_act, async, R<computer::ComputerActionResult>(App, Webview, Text, computer::ComputerAction, Opt<Epoch>), ("app", "webview", "bundle_id", "action", "expected_epoch"), "") \
  X(computer_applications, async, R<List<computer::ComputerApplication>>(App, Webview), ("app", "webview"), "") \
  X(computer_cancel, async, Done(App, Webview, Epoch), ("app", "webview", "expected_epoch"), "") \
  X(computer_inspect, async, R<computer::ComputerInspection>(App, Webview, Text, Opt<Epoch>), ("app", "webview", "bundle_id", "expected_epoch"), "") \
  X(computer_observe, async, R<computer::ComputerObservation>(App, Webview, Text, std::uint32_t, Opt<Epoch>), ("app", "webview", "bundle_id", "timeout_ms", "expected_epoch"), "") \
  X(computer_open_permission_settings, async, Done(App, Webview, computer::ComputerPermissionKind), ("app", "webview", "kind"), "") \
  X(computer_refresh_permissions, async, R<computer::ComputerStatus>(App, Webview), ("app", "webview"), " Check the permissions again. Unlike `computer_status` this may relaunch an idle helper, so that a grant made in System Settings is seen without quitting.") \
  X(computer_request_permission, async, R<computer::ComputerStatus>(App, Webview, computer::ComputerPermissionKind), ("app", "webview", "kind"), "") \
  X(computer_snapshot, async, R<computer::ComputerSnapshot>(App, Webview, computer::ComputerSnapshotInput, Opt<Epoch>), ("app", "webview", "input", "expected_epoch"), "") \
  X(computer_status, async, R<computer::ComputerStatus>(App, Webview), ("app", "webview"), "") \
  X(computer_update_preferences, async, R<computer::policy::ComputerPreferences>(App, Webview, computer::policy::ComputerPreferences), ("app", "webview", "input"), "") \
  /* Computer Use helper link */ \
  X(computer_control_status, async, R<computer::control::ComputerControlStatus>(App, Webview), ("app", "webview"), "") \
  X(computer_control_update, async, R<computer::control::ComputerControlStatus>(App, Webview, bool), ("app", "webview", "paused"), "") \
  X(computer_live, async, R<computer::capture::ComputerLiveStatus>(App, Webview, Text, Opt<Text>, Opt<std::uint32_t>, Opt<Text>), ("app", "webview", "action", "bundle_id", "window_id", "owner"), "") \
  X(computer_preview, async, R<List<computer::preview::ComputerPreviewEvent>>(App, Webview, computer::preview::ComputerPreviewPayload), ("app", "webview", "payload"), "") \
  /* computer history */ \
  X(computer_history_clear, async, R<computer_history::ComputerHistoryStatus>(App, Webview, State<computer_history::ComputerHistoryState>), ("app", "webview", "state"), "") \
  X(computer_history_pause, async, R<computer_history::ComputerHistoryStatus>(App, Webview, State<computer_history::ComputerHistoryState>), ("app", "webview", "state"), "") \
  X(computer_history_query, async, R<computer_history::policy::ComputerHistoryPage>(App, Webview, State<computer_history::ComputerHistoryState>, computer_history::policy::ComputerHistoryQuery), ("app", "webview", "state", "input"), "") \
  X(computer_history_status, async, R<computer_history::ComputerHistoryStatus>(App, Webview, State<computer_history::ComputerHistoryState>), ("app", "webview", "state"), "") \
  X(computer_history_update, async, R<computer_history::ComputerHistoryStatus>(App, Webview, State<computer_history::ComputerHistoryState>, computer_history::policy::ComputerHistoryPreferences), ("app", "webview", "state", "input"), "") \
  /* dictation */ \
  X(dictation_activate, async, R<dictation::DictationStatus>(App, Webview, Opt<Text>), ("app", "webview", "account"), "") \
  X(dictation_audio, async, R<dictation::DictationAudio>(App, Webview, Text, Text), ("app", "webview", "account", "id"), "") \
  X(dictation_cancel, async, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "") \
  X(dictation_dismiss, async, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "") \
  X(dictation_prepare, async, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "") \
  X(dictation_records, async, R<List<dictation::DictationRecord>>(App, Webview, Text), ("app", "webview", "account"), "") \
  X(dictation_remove, async, Done(App, Webview, Text, Opt<Text>), ("app", "webview", "account", "id"), "") \
  X(dictation_request_permissions, async, Done(App, Webview, Text), ("app", "webview", "account"), "") \
  X(dictation_start, async, R<dictation::DictationStatus>(App, Webview, Text, Text), ("app", "webview", "account", "token"), "") \
  X(dictation_status, async, R<dictation::DictationStatus>(App, Webview, Text), ("app", "webview", "account"), "") \
  X(dictation_stop, async, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "") \
  X(dictation_update, async, R<dictation::DictationStatus>(App, Webview, Text, Text, dictation::DictationPreferences), ("app", "webview", "account", "revision", "preferences"), "") \
  /* voice and Appshots shortcuts */ \
  X(appshots_shortcut_take, sync, R<bool>(App, Webview, appshots_shortcut::state::AppshotsShortcutRequest), ("app", "webview", "request"), "") \
  X(voice_orb_update, sync, Done(App, double, Text), ("app", "level", "state"), " Send the voice level and state to the voice orb window, which drives its animation.") \
  X(voice_shortcut_status, sync, R<voice_shortcut::state::VoiceShortcutStatus>(App, Webview), ("app", "webview"), "") \
  X(voice_shortcut_take, sync, R<bool>(App, Webview, voice_shortcut::state::VoiceShortcutRequest), ("app", "webview", "request"), "") \
  X(appshots_shortcut_status, async, R<appshots_shortcut::state::AppshotsShortcutStatus>(App, Webview), ("app", "webview"), "") \
  X(appshots_shortcut_update, async, R<appshots_shortcut::state::AppshotsShortcutStatus>(App, Webview, appshots_shortcut::state::AppshotsShortcutChoice), ("app", "webview", "choice"), "") \
  X(voice_orb_hide, async, Done(App), ("app"), " Hide the floating voice orb.") \
  X(voice_orb_show, async, Done(App), ("app"), " Show the floating voice orb: a small, transparent, always-on-top window that does not take focus.") \
  X(voice_shortcut_update, async, R<voice_shortcut::state::VoiceShortcutStatus>(App, Webview, voice_shortcut::state::VoiceShortcutChoice), ("app", "webview", "choice"), "") \
  /* desktop pet window */ \
  X(companion_pick_assets, async, R<Opt<companion_assets::CompanionAssetBundle>>(App, Webview), ("app", "webview"), "") \
  X(companion_voice_claim, async, R<Text>(App, Webview), ("app", "webview"), " Give the trusted main window the voice lease. The lease changes only scheduling and grants no microphone or action access.") \
  X(companion_voice_intent, async, R<Opt<Text>>(App, Webview, Opt<Text>, Opt<bool>), ("app", "webview", "scope", "enabled"), " Remember the desired voice owner in this process, so that a recovered page can restore its own call. It neither opens audio nor grants action access.") \
  X(companion_voice_keepalive, async, Done(App, Webview, Text, bool), ("app", "webview", "lease", "active"), "") \
  X(companion_window_action, async, Done(App, Webview, companion_window::policy::CompanionWindowRequest), ("app", "webview", "request"), "") \
  X(companion_window_claim, async, R<Text>(App, Webview), ("app", "webview"), "") \
  X(companion_window_focus, async, Done(App, Webview, Text, Text), ("app", "webview", "lease", "task_id"), "") \
  X(companion_window_hide, async, Done(App, Webview, Text), ("app", "webview", "lease"), "") \
  X(companion_window_read, async, R<companion_window::policy::CompanionWindowSnapshot>(App, Webview), ("app", "webview"), "") \
  X(companion_window_sync, async, Done(App, Webview, Text, companion_window::policy::CompanionWindowPayload), ("app", "webview", "lease", "payload"), "") \
  /* browser panel and MCP apps */ \
  X(browser_panel_message, sync, Done(App, Text), ("app", "raw"), " Receive a message from the panel page's injected bridge, check that it is JSON and pass it on to the front end.") \
  X(mcp_app_sandbox_close, sync, void(Text, State<mcp_app::Sandbox>), ("token", "state"), "") \
  X(mcp_app_sandbox_create, sync, R<Text>(Text, Opt<mcp_app::Policy>, State<mcp_app::Sandbox>), ("html", "csp", "state"), "") \
  X(browser_panel_agent_navigate, async, R<bool>(App, State<bp::BrowserPanelState>, Text), ("app", "state", "url"), " Navigate the panel for the agent: at once when the panel is attached, otherwise keep the URL and ask the page to open the panel.") \
  X(browser_panel_capture, async, R<Text>(App, Window, bp::BrowserBounds, Opt<bp::BrowserCaptureContext>), ("app", "window", "region", "context"), " Capture a region of the panel as a PNG data URL; native bounds and the display scale are checked, not taken from the page.") \
  X(browser_panel_close, async, Done(App, State<bp::BrowserPanelState>, Opt<Text>), ("app", "state", "id"), "") \
  X(browser_panel_eval, async, Done(App, State<bp::BrowserPanelState>, Opt<Text>, Text), ("app", "state", "id", "js"), " Run a script in the panel's web view without a result.") \
  X(browser_panel_eval_result, async, R<Text>(App, State<bp::BrowserPanelState>, Opt<Text>, Text, Opt<Epoch>, Opt<Text>), ("app", "state", "id", "expression", "control_epoch", "operation_id"), " Evaluate an expression in the panel and return its value through the page-title transport, which works on every origin.") \
  X(browser_panel_history, async, Done(App, State<bp::BrowserPanelState>, Opt<Text>, bool), ("app", "state", "id", "forward"), " Go back, or forward when `forward` is true, through the page's own history.") \
  X(browser_panel_is_loaded, async, R<bool>(State<bp::BrowserPanelState>, Opt<Text>), ("state", "id"), " Whether the panel's current page finished loading; agent tools wait for it instead of evaluating against a half-built page.") \
  X(browser_panel_navigate, async, Done(App, State<bp::BrowserPanelState>, Opt<Text>, Text, Opt<Epoch>), ("app", "state", "id", "url", "control_epoch"), "") \
  X(browser_panel_open, async, Done(App, State<bp::BrowserPanelState>, Text, Text, bp::BrowserBounds, Opt<Epoch>), ("app", "state", "id", "url", "bounds", "control_epoch"), " Create the embedded browser panel at `bounds`, or reuse it and navigate.\n Asynchronous because the child web view is added on the main thread.") \
  X(browser_panel_reload, async, Done(App, State<bp::BrowserPanelState>, Opt<Text>), ("app", "state", "id"), "") \
  X(browser_panel_set_bounds, async, Done(App, State<bp::BrowserPanelState>, Opt<Text>, bp::BrowserBounds), ("app", "state", "id", "bounds"), "") \
  X(browser_panel_set_visible, async, Done(App, State<bp::BrowserPanelState>, Opt<Text>, bool), ("app", "state", "id", "visible"), "") \
  X(browser_panel_set_zoom, async, Done(App, State<bp::BrowserPanelState>, Opt<Text>, double), ("app", "state", "id", "zoom"), " Set the panel web view's page zoom, which the front end keeps equal to the application's own zoom.") \
  X(browser_panel_status, async, R<Opt<Text>>(App, State<bp::BrowserPanelState>, Opt<Text>), ("app", "state", "id"), " The panel's current URL, so that its address bar follows real navigation; the title comes from `browser_panel_title`.") \
  X(browser_panel_title, async, R<Opt<Text>>(App, State<bp::BrowserPanelState>, Opt<Text>), ("app", "state", "id"), " The page's own title for the panel, if one has been seen.") \
  /* menu bar and appearance */ \
  X(computer_menu_ack, sync, Done(App, Webview, Text), ("app", "webview", "id"), "") \
  X(computer_menu_pending, sync, R<List<menu_bar::ComputerMenuAction>>(App, Webview), ("app", "webview"), "") \
  X(computer_menu_update, sync, Done(App, Webview, menu_bar::ComputerMenuUpdate), ("app", "webview", "input"), "") \
  X(dock_icon_status, async, R<appearance::DockIconStatus>(App, Webview), ("app", "webview"), "") \
  X(dock_icon_update, async, R<appearance::DockIconStatus>(App, Webview, appearance::DockIconChoice), ("app", "webview", "choice"), "") \
  X(sidebar_material_status, async, R<material::MaterialStatus>(App, Webview), ("app", "webview"), "") \
  X(sidebar_material_update, async, R<material::MaterialStatus>(App, Webview, bool, material::MaterialMode), ("app", "webview", "enabled", "mode"), "")
// clang-format on

#define ORVELLA_COMMAND_ID(name, mode, signature, params, doc) name,
// The enumerators take their values from the order of the rows, starting at 0: get_startup_status
// is 0, retry_startup 1, await_initialization 2. Inserting or moving a row therefore renumbers the
// rows after it, so a number is good only within one build and should not be stored or sent
// elsewhere; the name is what stays the same. Two rows with the same name fail to compile here, as
// a repeated enumerator. The comma left after the last row is allowed in an enumerator list.
enum class Id : std::uint16_t { ORVELLA_COMMANDS(ORVELLA_COMMAND_ID) };
#undef ORVELLA_COMMAND_ID

// Each row becomes the two tokens +1, whatever its columns hold. The macro still has to take all
// five arguments, because every row passes all five; a new column in the table must be added to
// the parameter list of each helper macro in this header, including those that ignore it. The
// helpers are defined just before the expansion that uses them and undefined after it, so their
// names do not spread to the files that include this one.
#define ORVELLA_COMMAND_ONE(name, mode, signature, params, doc) +1
// The leading 0 gives the first +1 something to add to, so three rows would read 0 +1 +1 +1 and
// give 3, and an empty table would still give a valid 0. As Id starts at 0 without gaps, valid ids
// run from 0 to count - 1, and count itself is one past the last. It also sizes command_names,
// which is filled from the same rows and so has one entry for each id, with none left blank.
inline constexpr std::size_t count = 0 ORVELLA_COMMANDS(ORVELLA_COMMAND_ONE);
#undef ORVELLA_COMMAND_ONE

// Turns the parenthesised name column of a row into an array. The column keeps its own parentheses
// on the way through the macros, so placing it after the function's name already forms a call: for
// open_path the text becomes parameter_names ("app", "path", "app_name"). This is a free function
// defined ahead of Command because the static_assert inside that class needs its result, and a
// constexpr member function of the class could not be called there before the class is complete.
template <class... S>
constexpr auto parameter_names(S... names) {
  // The size is given by the pack and not deduced from the elements, because a row may have no
  // parameters: get_license_context passes (), and std::array could not deduce an element type
  // from an empty list. Each view is built from a pointer and runs to the terminating null
  // character. It copies no text, so the names must outlive the array; string literals do, as they
  // last for the whole program, and that also lets the array be a constexpr member.
  return std::array<std::string_view, sizeof...(S)>{std::string_view(names)...};
}

// Declared but not defined, so that only a plain function type, matched by the specialisation
// below, gives usable members. Anything else written in the signature column, such as a bare
// result type without its parentheses, leaves this template incomplete and stops the build at the
// first use of its members. A function type marked noexcept is a different type and would not
// match either.
template <class F>
struct Signature;
// Takes a function type apart by pattern matching, without a function of that type having to
// exist. Result is what stands to the left of the parentheses, still wrapped: for install_cli,
// R<Text>(App), it is support::Result<std::string>, and Params holds the single type host::App&,
// reference included. For reveal_main_window Result is void, so code that uses it must not declare
// a variable of that type without handling void first.
template <class Ret, class... Params>
struct Signature<Ret(Params...)> {
  using Result = Ret;
  // Counts the parameters as the signature writes them, those supplied by the host included.
  // computer_act has App, Webview, Text, computer::ComputerAction and Opt<Epoch>, so its arity is
  // 5 although the first two are not arguments of the page. An optional parameter counts like any
  // other, so this is not the least number of arguments a call must bring. A signature with empty
  // parentheses gives 0.
  static constexpr std::size_t arity = sizeof...(Params);
};

// Command<Id::x>: the declaration of command x.
template <Id I>
struct Command;

#define ORVELLA_UNPAREN(...) __VA_ARGS__
// Builds the specialisation of Command for one row. The macro's parameters are spelled differently
// from the members (command_name and name, documentation and documentation_text) because the
// preprocessor would otherwise replace the member names as well. #command_name turns the row's
// identifier into text, so the id and the string cannot drift apart. The static_assert compares
// numbers only: giving open_path two names for its three parameters fails the build with open_path
// in the message, but swapping "from" and "to" in copy_file_to, both Text, compiles and binds each
// name to the wrong parameter.
#define ORVELLA_COMMAND_DECLARATION(command_name, command_mode, signature, params, documentation)       \
  template <>                                                                                          \
  struct Command<Id::command_name> {                                                                   \
    static constexpr std::string_view name = #command_name;                                            \
    static constexpr Mode mode = Mode::command_mode;                                                   \
    using Function = signature;                                                                        \
    static constexpr auto parameters = parameter_names params;                                         \
    static constexpr std::string_view documentation_text = documentation;                              \
    static_assert(parameters.size() == Signature<Function>::arity,                                     \
                  "every parameter of " #command_name " needs its declared name");                     \
  };
// Writes out one full specialisation for each row, and with it runs that row's check of names
// against parameters, whether or not the command is used in the including file. For frontend_log,
// void(Text) with ("message") gives arity 1 and one name; for get_display_backend both sides are
// 0. The types named in the signatures must be declared by this point, so a row that brings a new
// type needs its header among the includes above. Code that reads the members of Command<Id::x>
// has to come after this line.
ORVELLA_COMMANDS(ORVELLA_COMMAND_DECLARATION)
#undef ORVELLA_COMMAND_DECLARATION

// Every command's name in declaration order, indexed by Id.
#define ORVELLA_COMMAND_NAME(name, mode, signature, params, doc) std::string_view(#name),
inline constexpr std::array<std::string_view, count> command_names{ORVELLA_COMMANDS(ORVELLA_COMMAND_NAME)};
#undef ORVELLA_COMMAND_NAME

// Calls f.template operator()<Id>() for every command, in declaration order.
template <class F>
constexpr void for_each_command(F&& f) {
// The id is passed as a template argument, not as a value, so that the visitor can use it in
// constant expressions and name types by it, such as typename Command<I>::Function. A lambda
// written []<Id I>() { ... } fits. The word template is required because the type of f depends on
// F; without it the < after operator() would be read as a comparison. The macro can be defined
// inside the function because the preprocessor knows no scopes, and for the same reason it is
// undefined by hand.
#define ORVELLA_COMMAND_VISIT(name, mode, signature, params, doc) f.template operator()<Id::name>();
  // Expands to one call statement after another, so the visitor's body is compiled once for each
  // command and must be valid for all of them; what suits only some rows belongs under if
  // constexpr on Command<I>::mode or another member. The same object f receives each call, so a
  // visitor can gather results in its own state or by reference, and the nth call, counted from 0,
  // carries the id with value n, matching command_names. Return values are dropped, so a visitor
  // cannot end the walk early by returning something.
  ORVELLA_COMMANDS(ORVELLA_COMMAND_VISIT)
#undef ORVELLA_COMMAND_VISIT
}

}  // namespace command_table
