/*
 * Answers the host's command invocations: the call's name is looked up in an index built at
 * compile time, the position found picks a function pointer, and that arm runs the body bound to
 * the command. A list of rows binds each command to a function of another module, a small adapter
 * defined here, or a placeholder. Static assertions compare the rows with the command table, so a
 * missing, extra or misplaced row stops the build. The adapters fit parameters to the declared
 * signatures, and several of them move their work to the blocking pool and await it.
 */
#include "src/commands/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/facilities.hpp"
#include "src/account/aswebauth.hpp"
#include "src/account/desktop_account.hpp"
#include "src/account/license_gate.hpp"
#include "src/account/license_gateway.hpp"
#include "src/account/oauth_loopback.hpp"
#include "src/account/sign_in_browser.hpp"
#include "src/commands/command_table.hpp"
#include "src/commands/dispatch.hpp"
#include "src/shell/app_store.hpp"
#include "src/shell/conversation.hpp"
#include "src/shell/diagnostics.hpp"
#include "src/shell/file_commands.hpp"
#include "src/shell/file_openers.hpp"
#include "src/shell/file_reveal.hpp"
#include "src/shell/image_export.hpp"
#include "src/shell/lib.hpp"
#include "src/shell/markdown.hpp"
#include "src/shell/startup_status.hpp"
#include "src/windows/window_commands.hpp"

namespace commands {

// ---- the registry's own command bodies ----------------------------------------

// The mode is decoded (and checked) by the dispatcher but not consulted: paths
// are the same on both sides here.
support::Result<std::string> wsl_path(std::string path, std::optional<file_commands::WslPathMode>) { return path; }

// WSL is never in use on this platform, whatever set_wsl_config stored.
support::Result<server::WslConfig> get_wsl_config(host::App&) { return server::WslConfig{.enabled = false}; }

// The application handle goes unused; it is in the parameter list because a command body must have
// exactly the declared signature. The same holds for the other unnamed parameters below.
support::Status app_store_remember(host::App&, std::vector<std::string> paths) {
  return app_store::app_store_remember(paths);
}

namespace {

// ---- the shell's commands, bound to their declared signatures ------------------
namespace shell {

// Parameters arrive by value, as the declared signature has them, and are handed on to the shell
// function, whose Status is returned unchanged.
support::Status copy_file_to(std::string from, std::string to) { return file_commands::copy_file_to(from, to); }


std::optional<std::string> resolve_app_path(std::string app_name) {
  return file_commands::resolve_app_path(app_name);
}

std::optional<window_commands::LinuxDisplayBackend> get_display_backend() {
  return window_commands::get_display_backend();
}

support::Status set_display_backend(window_commands::LinuxDisplayBackend backend) {
  window_commands::set_display_backend(backend);
  // The command's declared result is a Status, so success is reported as soon as the call above
  // has returned.
  return support::ok();
}

// A window of the host as the window commands ask of it.
class HostWindow final : public window_commands::Window {
 public:
  // Shares ownership of the host's window, so the window object stays alive as long as this
  // adapter does. The pointer must not be null, since the methods below dereference it without
  // asking.
  explicit HostWindow(std::shared_ptr<host::Window> window) : window_(std::move(window)) {}
  support::Result<bool> is_visible() override { return window_->is_visible(); }
  // Turns the host's call into the Status that the interface wants; set_focus does the same. Only
  // is_visible passes on a result that comes from the host itself.
  support::Status show() override {
    window_->show();
    return support::ok();
  }
  support::Status set_focus() override {
    window_->set_focus();
    return support::ok();
  }

 private:
  std::shared_ptr<host::Window> window_;
};

void reveal_main_window(host::App& app) {
  // The callback looks windows up by label on demand. It holds the application by reference, so it
  // may be used only while this call is running and must not be stored.
  window_commands::reveal_main_window([&app](std::string_view label) -> std::shared_ptr<window_commands::Window> {
    auto window = app.window(label);
    // A label without a window gives a null pointer, not an adapter around null, so the caller can
    // tell absence by testing the pointer it gets.
    return window ? std::make_shared<HostWindow>(std::move(window)) : nullptr;
  });
}

// Rendering is pure work; it runs on the blocking pool, off the runtime's threads.
runtime::Task<support::Result<std::string>> parse_markdown_command(std::string markdown) {
  // The job refers to the string instead of copying it. The string is a parameter of this
  // coroutine and so lives in its frame, which must stay alive until the job has ended; awaiting
  // the job below keeps it suspended meanwhile.
  auto render = runtime::blocking([&] { return markdown::parse_markdown_command(markdown); });
  co_return co_await std::move(render);
}

// ---- the commands that use the desktop facilities chosen at start ----------------
// Each takes the application's platform::Facilities (list_openers: its Openers,
// made from them) in front of its declared parameters (dispatch::with_state).
using Facilities = commands::State<platform::Facilities>;

bool check_app_exists(Facilities facilities, std::string app_name) {
  // The facility is dereferenced directly, here and in the commands below, so the facilities must
  // be filled in before a command that uses them can run.
  return file_commands::check_app_exists(*facilities->tools, file_commands::AppSearch::system(), app_name);
}

support::Status open_path(Facilities facilities, host::App&, std::string path, std::optional<std::string> app_name) {
  // A missing application name is passed on as an empty optional; the choice of what then opens
  // the path is left to file_commands.
  return file_commands::open_path(*facilities->workspace, path, app_name);
}

support::Status reveal_path(Facilities facilities, std::string path) {
  return file_reveal::reveal(*facilities->workspace, path);
}

// Runs `work` on the blocking pool. A job that fails (throws) ends with its
// failure's text passed through `failed`.
template <class Work, class Failed>
runtime::Task<std::invoke_result_t<Work&>> off_the_runtime(Work work, Failed failed) {
  // Stays empty unless the job throws. A failure that the work returns as an ordinary result does
  // not come this way: it is handed back as it is, without going through `failed`.
  std::optional<std::string> failure;
  try {
    // Starting the job is inside the try block too, so an exception thrown while handing it over
    // becomes a failure result just like one thrown by the work.
    auto job = runtime::blocking(std::move(work));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    // Copies the text into a string of its own, because the exception and the characters behind
    // what() may be gone once the handler ends. Exceptions not derived from std::exception are not
    // converted here.
    failure = e.what();
  }
  // Reached only from the handler, since the try block returns on success; the optional therefore
  // always holds a text here. The work's result type must be constructible from a failure.
  co_return support::fail(failed(*failure));
}

runtime::Task<support::Result<std::vector<file_openers::OpenerApp>>> list_openers(
    commands::State<file_openers::Openers> openers, std::string path) {
  // The job owns what it needs: a copy of the state handle and the path moved out of the
  // parameter. It does not refer back to this coroutine's frame.
  auto list = [openers, path = std::move(path)] { return openers->list(path); };
  auto job = off_the_runtime(std::move(list), file_openers::lookup_failed);
  co_return co_await std::move(job);
}

// Passes the reason through unchanged, for commands that add no wording of their own: a job that
// throws "disk full" fails with "disk full".
std::string job_failed(std::string_view reason) { return std::string(reason); }

runtime::Task<support::Result<std::string>> collect_diagnostics(Facilities facilities, host::App& app) {
  // The environment is computed here, before the job is handed over, so the reference to the
  // application does not travel to the blocking pool. Only the facilities handle and the finished
  // environment do.
  auto collect = [facilities, environment = diagnostics::default_environment(app)] {
    const auto& f = *facilities;
    // The braces fill the collector's argument by position, so the order of these five facilities
    // matters.
    return diagnostics::collect(environment, {*f.system_info, *f.archiver, *f.workspace, *f.clock, *f.tools});
  };
  auto job = off_the_runtime(std::move(collect), job_failed);
  co_return co_await std::move(job);
}

// The exports check the calling window's label, then wait on the blocking pool
// for the user's answer in the save dialog and write the file there.
runtime::Task<support::Result<bool>> save_image(Facilities facilities, host::App&, commands::WindowWithWebview caller,
                                                std::string filename, std::string data) {
  // The label is read before the job starts, so the job itself makes no call on the window. The
  // file name and the image data are moved in, which avoids another copy of a possibly large
  // string.
  auto save = [facilities, label = caller.window->label(), filename = std::move(filename), data = std::move(data)] {
    return image_export::save_image(label, *facilities->save_dialog, filename, data);
  };
  auto job = off_the_runtime(std::move(save), job_failed);
  co_return co_await std::move(job);
}

runtime::Task<support::Result<bool>> save_conversation(Facilities facilities, host::App&,
                                                       commands::WindowWithWebview caller, std::string filename,
                                                       std::string content) {
  // Built like save_image: the label is taken on this side, the texts are moved into the job, and
  // the wait for the dialog happens on the blocking pool.
  auto save = [facilities, label = caller.window->label(), filename = std::move(filename),
               content = std::move(content)] {
    return conversation::save_conversation(label, *facilities->save_dialog, filename, content);
  };
  auto job = off_the_runtime(std::move(save), job_failed);
  co_return co_await std::move(job);
}

}  // namespace shell
}  // namespace

namespace {

using command_table::Id;

using dispatch::pending;
using dispatch::with_state;

// ---- which function answers each command ---------------------------------------
// One row per command, in table order. `pending` answers "<name> is not available
// yet" once the arguments have been decoded; replace it with the owner's function
// when the owner lands. The function must have exactly the declared signature
// (an asynchronous command's returns runtime::Task<...> of the declared result);
// `with_state<f>` is a function that also takes, in front, a managed state that
// the declaration does not show (the facilities chosen at start).
// clang-format off
#define ORVELLA_COMMAND_BODIES(X) \
  X(get_startup_status, startup_status::get_startup_status) \
  X(retry_startup, startup_status::retry_startup) \
  X(await_initialization, lib::await_initialization) \
  X(error_report_context, lib::error_report_context) \
  X(frontend_log, lib::frontend_log) \
  X(collect_diagnostics, with_state<&shell::collect_diagnostics>) \
  X(list_openers, with_state<&shell::list_openers>) \
  X(check_app_exists, with_state<&shell::check_app_exists>) \
  X(copy_file_to, shell::copy_file_to) \
  X(open_path, with_state<&shell::open_path>) \
  X(resolve_app_path, shell::resolve_app_path) \
  X(reveal_path, with_state<&shell::reveal_path>) \
  X(wsl_path, commands::wsl_path) \
  X(app_store_remember, commands::app_store_remember) \
  X(get_display_backend, shell::get_display_backend) \
  X(reveal_main_window, shell::reveal_main_window) \
  X(set_display_backend, shell::set_display_backend) \
  X(parse_markdown_command, shell::parse_markdown_command) \
  X(save_image, with_state<&shell::save_image>) \
  X(save_conversation, with_state<&shell::save_conversation>) \
  X(task_shutdown_cancel, pending) \
  X(task_shutdown_status, pending) \
  X(get_device_id, license::get_device_id) \
  X(get_license_context, license::get_license_context_command) \
  X(get_license_status, license::get_license_status) \
  X(get_license_token, license::get_license_token_command) \
  X(save_gateway_token_if_current, license::save_gateway_token_if_current) \
  X(save_license, license::save_license) \
  X(save_license_if_current, license::save_license_if_current_command) \
  X(start_oauth_loopback, license::start_oauth_loopback) \
  X(clear_license, license::clear_license) \
  X(complete_activation_if_current, license_gate::complete_activation_if_current) \
  X(get_desktop_account, desktop_account::get_desktop_account) \
  X(open_sign_in_browser, sign_in_browser::open_sign_in_browser) \
  X(show_license_window, license_gate::show_license_window) \
  X(sign_in_native, aswebauth::sign_in_native) \
  X(choose_private_workspace, pending) \
  X(private_storage_root, pending) \
  X(private_workspace_options, pending) \
  X(request_private_workspace_choice, pending) \
  X(get_default_server_url, pending) \
  X(get_wsl_config, commands::get_wsl_config) \
  X(install_cli, pending) \
  X(service_recovery_retry, pending) \
  X(service_recovery_status, pending) \
  X(service_recovery_stop, pending) \
  X(set_wsl_config, pending) \
  X(ssh_list, pending) \
  X(ssh_start, pending) \
  X(ssh_stop, pending) \
  X(kill_sidecar, pending) \
  X(recover_model_connection, pending) \
  X(restart_desktop, pending) \
  X(set_default_server_url, pending) \
  X(take_webview_recovery_report, pending) \
  X(new_window, pending) \
  X(open_workflow_window, pending) \
  X(edu_cancel_oauth, pending) \
  X(edu_status, pending) \
  X(edu_accept_terms, pending) \
  X(edu_change_password, pending) \
  X(edu_decline_terms, pending) \
  X(edu_forget_session, pending) \
  X(edu_invites, pending) \
  X(edu_plans_list, pending) \
  X(edu_provider_remove, pending) \
  X(edu_provider_save, pending) \
  X(edu_provider_sign_in, pending) \
  X(edu_provider_test, pending) \
  X(edu_providers_list, pending) \
  X(edu_request_access, pending) \
  X(edu_resume, pending) \
  X(edu_send_email_code, pending) \
  X(edu_set_password, pending) \
  X(edu_sign_in, pending) \
  X(edu_sign_in_oauth, pending) \
  X(edu_sign_out, pending) \
  X(edu_sign_up, pending) \
  X(computer_preferences, pending) \
  X(computer_act, pending) \
  X(computer_applications, pending) \
  X(computer_cancel, pending) \
  X(computer_inspect, pending) \
  X(computer_observe, pending) \
  X(computer_open_permission_settings, pending) \
  X(computer_refresh_permissions, pending) \
  X(computer_request_permission, pending) \
  X(computer_snapshot, pending) \
  X(computer_status, pending) \
  X(computer_update_preferences, pending) \
  X(computer_control_status, pending) \
  X(computer_control_update, pending) \
  X(computer_live, pending) \
  X(computer_preview, pending) \
  X(computer_history_clear, pending) \
  X(computer_history_pause, pending) \
  X(computer_history_query, pending) \
  X(computer_history_status, pending) \
  X(computer_history_update, pending) \
  X(dictation_activate, pending) \
  X(dictation_audio, pending) \
  X(dictation_cancel, pending) \
  X(dictation_dismiss, pending) \
  X(dictation_prepare, pending) \
  X(dictation_records, pending) \
  X(dictation_remove, pending) \
  X(dictation_request_permissions, pending) \
  X(dictation_start, pending) \
  X(dictation_status, pending) \
  X(dictation_stop, pending) \
  X(dictation_update, pending) \
  X(appshots_shortcut_take, pending) \
  X(voice_orb_update, pending) \
  X(voice_shortcut_status, pending) \
  X(voice_shortcut_take, pending) \
  X(appshots_shortcut_status, pending) \
  X(appshots_shortcut_update, pending) \
  X(voice_orb_hide, pending) \
  X(voice_orb_show, pending) \
  X(voice_shortcut_update, pending) \
  X(companion_pick_assets, pending) \
  X(companion_voice_claim, pending) \
  X(companion_voice_intent, pending) \
  X(companion_voice_keepalive, pending) \
  X(companion_window_action, pending) \
  X(companion_window_claim, pending) \
  X(companion_window_focus, pending) \
  X(companion_window_hide, pending) \
  X(companion_window_read, pending) \
  X(companion_window_sync, pending) \
  X(browser_panel_message, pending) \
  X(mcp_app_sandbox_close, pending) \
  X(mcp_app_sandbox_create, pending) \
  X(browser_panel_agent_navigate, pending) \
  X(browser_panel_capture, pending) \
  X(browser_panel_close, pending) \
  X(browser_panel_eval, pending) \
  X(browser_panel_eval_result, pending) \
  X(browser_panel_history, pending) \
  X(browser_panel_is_loaded, pending) \
  X(browser_panel_navigate, pending) \
  X(browser_panel_open, pending) \
  X(browser_panel_reload, pending) \
  X(browser_panel_set_bounds, pending) \
  X(browser_panel_set_visible, pending) \
  X(browser_panel_set_zoom, pending) \
  X(browser_panel_status, pending) \
  X(browser_panel_title, pending) \
  X(computer_menu_ack, pending) \
  X(computer_menu_pending, pending) \
  X(computer_menu_update, pending) \
  X(dock_icon_status, pending) \
  X(dock_icon_update, pending) \
  X(sidebar_material_status, pending) \
  X(sidebar_material_update, pending)
// clang-format on

// Body<Id::x>::function_ is the body of command x (a function pointer, or pending).
template <Id I>
struct Body;
// Makes one specialization per row: the wsl_path row gives Body<Id::wsl_path> with function_ set
// to commands::wsl_path. The general template has no definition, so naming a command without a row
// fails to compile, and a repeated row is a redefinition. A body expression with a comma outside
// parentheses would split into two macro arguments.
#define ORVELLA_BIND_BODY(command, function)         \
  template <>                                        \
  struct Body<Id::command> {                         \
    static constexpr auto function_ = function;      \
  };
ORVELLA_COMMAND_BODIES(ORVELLA_BIND_BODY)
#undef ORVELLA_BIND_BODY

// The rows above follow the table's order, one per command.
#define ORVELLA_BODY_ID(command, function) Id::command,
inline constexpr std::array body_order{ORVELLA_COMMAND_BODIES(ORVELLA_BODY_ID)};
#undef ORVELLA_BODY_ID
// The array's size is deduced from the rows, so it counts them independently of the table.
static_assert(body_order.size() == command_table::count, "every command needs exactly one body row");
static_assert(
    [] {
      // Each Id's numeric value must equal its row's position. Swapping the first two rows, for
      // example, puts value 1 at position 0 and fails at once. Bodies are bound by Id and not by
      // position, so this check keeps the list comparable with the table rather than steering the
      // dispatch.
      for (std::size_t i = 0; i < body_order.size(); ++i)
        if (static_cast<std::size_t>(body_order[i]) != i) return false;
      return true;
    }(),
    "the body rows must follow the command table's order");

// ---- matching a name -------------------------------------------------------------
// The names sorted by length, then bytes, with the first position of each length:
// a lookup branches on the length and compares the few names of that length.
// Both arrays are built by the compiler.

struct NameEntry {
  std::string_view name;
  // Position in the command table, which sorting would otherwise lose. Sixteen bits must hold both
  // this and the total count stored in first_of_length, so the table may have at most 65535
  // commands.
  std::uint16_t index;
};

// Length in characters of the longest command name. Taking a maximum needs at least one name in
// the table.
inline constexpr std::size_t longest_name =
    std::ranges::max(command_table::command_names, {}, &std::string_view::size).size();

inline constexpr auto by_length = [] {
  std::array<NameEntry, command_table::count> out{};
  // Each name is paired with its table position before the sort, because afterwards its place in
  // the array no longer says which command it is.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {command_table::command_names[i], static_cast<std::uint16_t>(i)};
  std::ranges::sort(out, [](const NameEntry& a, const NameEntry& b) {
    // Length decides first and bytes only break ties: "ssh_stop" with 8 characters comes before
    // "edu_status" with 10, although s sorts after e. Names of equal length thus form one unbroken
    // run.
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return out;
}();

// Entry n is the number of names shorter than n, which is also where the run of length n begins.
// With names of lengths 8, 8 and 9, entries 0 to 8 are 0, entry 9 is 2 and entry 10 is 3, so
// length 9 covers positions 2 up to but not including 3. The two extra entries are for length zero
// and for the end of the longest run.
inline constexpr auto first_of_length = [] {
  std::array<std::uint16_t, longest_name + 2> out{};
  std::size_t i = 0;
  // The position i only moves forward across the lengths, which works because by_length is sorted
  // by length. A length that no name has gets the same start as the next one, hence an empty run.
  for (std::size_t length = 0; length < out.size(); ++length) {
    while (i < by_length.size() && by_length[i].name.size() < length) ++i;
    out[length] = static_cast<std::uint16_t>(i);
  }
  return out;
}();

static_assert(
    [] {
      // Comparing neighbours is enough, since equal names end up side by side after the sort. With
      // a duplicate, lookup would return the first of the two and the other command could not be
      // reached.
      for (std::size_t i = 1; i < by_length.size(); ++i)
        if (by_length[i - 1].name == by_length[i].name) return false;
      return true;
    }(),
    "two commands share a name");

std::optional<std::size_t> lookup(std::string_view name) {
  // Keeps the reads below in bounds: the largest index used is longest_name + 1, the last entry of
  // first_of_length. An unknown name of any greater length is rejected here.
  if (name.size() > longest_name) return std::nullopt;
  // Walks the run of names that have this length. The match is exact, including case, and an empty
  // run, as for a length no command has, falls through to no result.
  for (auto i = first_of_length[name.size()]; i < first_of_length[name.size() + 1]; ++i)
    if (by_length[i].name == name) return by_length[i].index;
  return std::nullopt;
}

using Arm = bool (*)(host::Invocation&&);
// Uses only the name from each table entry and yields the address of one dispatch::arm instance.
// Command and body are template arguments, so the pairing is fixed at compile time.
#define ORVELLA_ARM(name, mode, signature, params, doc) \
  &dispatch::arm<command_table::Command<Id::name>, Body<Id::name>::function_>,
// The order comes from ORVELLA_COMMANDS, while lookup returns positions in command_names; the two
// must agree, or a name would run another command's arm.
inline constexpr std::array<Arm, command_table::count> arms{ORVELLA_COMMANDS(ORVELLA_ARM)};
#undef ORVELLA_ARM

}  // namespace

std::size_t command_count() { return command_table::count; }

// Returns the command's position in the table, the same numbering that names() follows:
// names()[*find(x)] is x for a known name x.
std::optional<std::size_t> find(std::string_view name) { return lookup(name); }

// Gives the names in table order, not in the sorted order used for matching. The vector is new on
// each call, but its elements are views of the table's own text.
std::vector<std::string_view> names() {
  return {command_table::command_names.begin(), command_table::command_names.end()};
}

host::CommandHandler make_command_builder() {
  return [](host::Invocation&& invocation) {
    // The name has to be read before the invocation is moved into an arm, as its contents may not
    // be used after that.
    const auto index = lookup(invocation.command);
    if (!index) return false;  // left untouched: the host answers with its not-found error
    // From here on the arm owns the invocation, and its return value becomes the handler's answer
    // to the host.
    return arms[*index](std::move(invocation));
  };
}

}  // namespace commands
