#include "src/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/app.hpp"
#include "host/errors.hpp"
#include "src/command_table.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace commands {

// ---- the registry's own command bodies ----------------------------------------

// The mode is decoded (and checked) by the dispatcher but not consulted: paths
// are the same on both sides here.
support::Result<std::string> wsl_path(std::string path, std::optional<command_types::WslPathMode>) { return path; }

// WSL is never in use on this platform, whatever set_wsl_config stored.
support::Result<server::WslConfig> get_wsl_config(host::App&) { return server::WslConfig{.enabled = false}; }

support::Status app_store_remember(host::App&, std::vector<std::string>) {
  return support::fail("File bookmarks are only enabled in the App Store build");
}

namespace {

using command_table::Id;
using command_table::Mode;
using Json = support::json::Json;

// Marks a command whose owning subsystem has not landed yet.
struct Pending {};
inline constexpr Pending pending{};

// ---- which function answers each command ---------------------------------------
// One row per command, in table order. `pending` answers "<name> is not available
// yet" once the arguments have been decoded; replace it with the owner's function
// when the owner lands. The function must have exactly the declared signature
// (an asynchronous command's returns runtime::Task<...> of the declared result).
// clang-format off
#define ORVELLA_COMMAND_BODIES(X) \
  X(get_startup_status, pending) \
  X(retry_startup, pending) \
  X(await_initialization, pending) \
  X(error_report_context, pending) \
  X(frontend_log, pending) \
  X(collect_diagnostics, pending) \
  X(list_openers, pending) \
  X(check_app_exists, pending) \
  X(copy_file_to, pending) \
  X(open_path, pending) \
  X(resolve_app_path, pending) \
  X(reveal_path, pending) \
  X(wsl_path, commands::wsl_path) \
  X(app_store_remember, commands::app_store_remember) \
  X(get_display_backend, pending) \
  X(reveal_main_window, pending) \
  X(set_display_backend, pending) \
  X(parse_markdown_command, pending) \
  X(save_image, pending) \
  X(save_conversation, pending) \
  X(task_shutdown_cancel, pending) \
  X(task_shutdown_status, pending) \
  X(get_device_id, pending) \
  X(get_license_context, pending) \
  X(get_license_status, pending) \
  X(get_license_token, pending) \
  X(save_gateway_token_if_current, pending) \
  X(save_license, pending) \
  X(save_license_if_current, pending) \
  X(start_oauth_loopback, pending) \
  X(clear_license, pending) \
  X(complete_activation_if_current, pending) \
  X(get_desktop_account, pending) \
  X(open_sign_in_browser, pending) \
  X(show_license_window, pending) \
  X(sign_in_native, pending) \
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
static_assert(body_order.size() == command_table::count, "every command needs exactly one body row");
static_assert(
    [] {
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
  std::uint16_t index;
};

inline constexpr std::size_t longest_name =
    std::ranges::max(command_table::command_names, {}, &std::string_view::size).size();

inline constexpr auto by_length = [] {
  std::array<NameEntry, command_table::count> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {command_table::command_names[i], static_cast<std::uint16_t>(i)};
  std::ranges::sort(out, [](const NameEntry& a, const NameEntry& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return out;
}();

inline constexpr auto first_of_length = [] {
  std::array<std::uint16_t, longest_name + 2> out{};
  std::size_t i = 0;
  for (std::size_t length = 0; length < out.size(); ++length) {
    while (i < by_length.size() && by_length[i].name.size() < length) ++i;
    out[length] = static_cast<std::uint16_t>(i);
  }
  return out;
}();

static_assert(
    [] {
      for (std::size_t i = 1; i < by_length.size(); ++i)
        if (by_length[i - 1].name == by_length[i].name) return false;
      return true;
    }(),
    "two commands share a name");

std::optional<std::size_t> lookup(std::string_view name) {
  if (name.size() > longest_name) return std::nullopt;
  for (auto i = first_of_length[name.size()]; i < first_of_length[name.size() + 1]; ++i)
    if (by_length[i].name == name) return by_length[i].index;
  return std::nullopt;
}

// ---- decoding parameters -----------------------------------------------------------

// What the parameters of one invocation are decoded from.
struct Call {
  std::string_view command;
  const host::Payload& payload;
  const std::shared_ptr<host::Webview>& webview;
  const std::shared_ptr<host::App>& app;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_state : std::false_type {};
template <class T>
struct is_state<State<T>> : std::true_type {
  using type = T;
};
template <class T>
struct is_channel : std::false_type {};
template <class T>
struct is_channel<Channel<T>> : std::true_type {
  using payload = T;
};

// A JSON value as T. Integers must be integers within T's range (the JSON
// library would truncate 1.5 and wrap -1); a token is text kept in a Secret.
template <class T>
support::Result<T> from_json(const Json& value) {
  if constexpr (is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = from_json<typename T::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T(std::move(*inner));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                      : value.is_number_integer() ? std::is_signed_v<T> &&
                                                        value.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                                                        value.get<std::int64_t>() <= std::numeric_limits<T>::max()
                                                  : false;
    if (!value.is_number_integer())
      return support::fail(std::string("invalid type: ") + value.type_name() + ", expected an integer");
    if (!fits) return support::fail("invalid value: " + value.dump() + ", out of range for this integer");
    return value.get<T>();
  } else if constexpr (std::is_same_v<T, support::Secret>) {
    if (!value.is_string()) return support::fail(std::string("invalid type: ") + value.type_name() + ", expected a string");
    return support::Secret(value.get_ref<const std::string&>());
  } else {
    return support::json::decode<T>(value);
  }
}

// The member under `key`, or null when the payload has none (a payload that is
// not an object has no members).
const Json* member(const Json& payload, const std::string& key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Decodes one parameter of type P declared as `name`, by its kind.
template <class P>
support::Result<P> decode(const Call& call, std::string_view name) {
  if constexpr (std::is_same_v<P, CallingWebview>) {
    return call.webview;
  } else if constexpr (std::is_same_v<P, CallingWindow>) {
    auto window = call.webview->window();
    if (!window) return support::fail("the calling window has closed");
    return window;
  } else if constexpr (std::is_same_v<P, WindowWithWebview>) {
    auto window = call.webview->window();
    if (!window || !call.webview->is_window_webview()) return support::fail(std::string(host::errors::not_window_webview));
    return WindowWithWebview{std::move(window), call.webview};
  } else if constexpr (is_state<P>::value) {
    auto state = call.app->state<typename is_state<P>::type>();
    if (!state) return support::fail(host::errors::state_not_managed(support::json::camel_case(name), call.command));
    return P(std::move(*state));
  } else {
    // A JSON argument, optional JSON argument or page channel: the member under
    // the camelCase key.
    const auto key = support::json::camel_case(name);
    const auto invalid = [&](std::string_view reason) {
      return support::fail(host::errors::invalid_argument(key, call.command, reason));
    };
    if (std::holds_alternative<std::string>(call.payload)) return invalid(host::errors::raw_body_reason);
    const Json* value = member(std::get<Json>(call.payload), key);
    if constexpr (is_optional<P>::value) {
      if (!value || value->is_null()) return P{};
    }
    if (!value) return invalid(host::errors::missing_key_reason(call.command, key));
    if constexpr (is_channel<P>::value) {
      if (!value->is_string()) return invalid(std::string("invalid type: ") + value->type_name() + ", expected a string");
      return P::from_reference(call.webview, value->get_ref<const std::string&>());
    } else {
      auto decoded = from_json<P>(*value);
      if (!decoded) return invalid(decoded.error());
      return decoded;
    }
  }
}

// Storage for a decoded parameter: the application handle is held by its owner
// for as long as the call lasts and given to the body as a reference.
template <class P>
struct Slot {
  using type = P;
  static P&& give(P& value) { return std::move(value); }
};
template <>
struct Slot<host::App&> {
  using type = std::shared_ptr<host::App>;
  static host::App& give(type& value) { return *value; }
};

template <>
support::Result<std::shared_ptr<host::App>> decode<std::shared_ptr<host::App>>(const Call& call, std::string_view) {
  return call.app;
}

template <class F>
struct Decompose;
template <class Ret, class... Params>
struct Decompose<Ret(Params...)> {
  using Result = Ret;
  using Parameters = std::tuple<Params...>;
  using Slots = std::tuple<std::optional<typename Slot<Params>::type>...>;
};

// Decodes every parameter in order into `slots`; at the first that cannot be
// had, gives its error and decodes nothing after it.
template <Id I>
support::Result<typename Decompose<typename command_table::Command<I>::Function>::Slots> decode_all(const Call& call) {
  using Declaration = command_table::Command<I>;
  using D = Decompose<typename Declaration::Function>;
  typename D::Slots slots;
  std::string error;
  const bool complete = [&]<std::size_t... N>(std::index_sequence<N...>) {
    return ([&] {
      using Stored = typename Slot<std::tuple_element_t<N, typename D::Parameters>>::type;
      auto value = decode<Stored>(call, Declaration::parameters[N]);
      if (!value) {
        error = std::move(value).error();
        return false;
      }
      std::get<N>(slots).emplace(std::move(*value));
      return true;
    }() && ...);
  }(std::make_index_sequence<std::tuple_size_v<typename D::Parameters>>{});
  if (!complete) return support::fail(std::move(error));
  return slots;
}

// Calls `function` with the decoded parameters.
template <Id I, class F, class Slots>
decltype(auto) call_with(F function, Slots& slots) {
  using D = Decompose<typename command_table::Command<I>::Function>;
  return [&]<std::size_t... N>(std::index_sequence<N...>) -> decltype(auto) {
    return function(Slot<std::tuple_element_t<N, typename D::Parameters>>::give(*std::get<N>(slots))...);
  }(std::make_index_sequence<std::tuple_size_v<typename D::Parameters>>{});
}

// ---- forming the reply -----------------------------------------------------------

template <class T>
void resolve_value(host::Reply& reply, const T& value) {
  try {
    Json json = value;
    // The reply travels as JSON text; a value that cannot be written (text that
    // is not UTF-8) is answered with the serialiser's message.
    if (auto text = support::json::dump(json); !text) return reply.reject(std::move(text).error());
    reply.resolve(std::move(json));
  } catch (const std::exception& e) {
    reply.reject(e.what());
  }
}

template <class R>
void answer(host::Reply& reply, R& result) {
  if constexpr (std::is_same_v<R, support::Status>) {
    if (result) reply.resolve(nullptr);
    else reply.reject(std::move(result).error());
  } else if constexpr (std::is_same_v<R, support::Result<typename R::value_type>>) {
    if (result) resolve_value(reply, *result);
    else reply.reject(std::move(result).error());
  } else {
    resolve_value(reply, result);
  }
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

template <class R>
void answer_any(host::Reply& reply, R& result) {
  if constexpr (is_result<R>::value) answer(reply, result);
  else resolve_value(reply, result);
}

std::string not_available(std::string_view command) { return std::string(command) + " is not available yet"; }

// The signature a body must have: the declared one, or for an asynchronous
// command a task of the declared result.
template <Mode M, class F>
struct BodySignature;
template <class Ret, class... Params>
struct BodySignature<Mode::sync, Ret(Params...)> {
  using type = Ret (*)(Params...);
};
template <class Ret, class... Params>
struct BodySignature<Mode::async, Ret(Params...)> {
  using type = runtime::Task<Ret> (*)(Params...);
};

template <Id I>
constexpr bool is_pending = std::is_same_v<std::remove_cv_t<decltype(Body<I>::function_)>, Pending>;

template <Id I>
constexpr bool body_matches() {
  using Declaration = command_table::Command<I>;
  if constexpr (is_pending<I>) return true;
  else
    return std::is_same_v<std::remove_cv_t<decltype(Body<I>::function_)>,
                          typename BodySignature<Declaration::mode, typename Declaration::Function>::type>;
}

// ---- the arms -----------------------------------------------------------------------

// A synchronous arm: decode, run the body here on the main thread, answer.
template <Id I>
void run_sync(host::Invocation& invocation) {
  using Declaration = command_table::Command<I>;
  using Result = typename Decompose<typename Declaration::Function>::Result;
  const auto app = invocation.webview->app();
  auto slots = decode_all<I>(Call{Declaration::name, invocation.payload, invocation.webview, app});
  if (!slots) return invocation.reply.reject(std::move(slots).error());
  if constexpr (is_pending<I>) {
    invocation.reply.reject(not_available(Declaration::name));
  } else {
    try {
      if constexpr (std::is_void_v<Result>) {
        call_with<I>(Body<I>::function_, *slots);
        invocation.reply.resolve(nullptr);
      } else {
        auto result = call_with<I>(Body<I>::function_, *slots);
        answer_any(invocation.reply, result);
      }
    } catch (const std::exception& e) {
      invocation.reply.reject(e.what());
    }
  }
}

// An asynchronous arm's task: decode, run the body to its end, answer.
template <Id I>
runtime::Task<void> run_async(host::Invocation invocation) {
  using Declaration = command_table::Command<I>;
  using Result = typename Decompose<typename Declaration::Function>::Result;
  const auto app = invocation.webview->app();
  if (!app) co_return;  // the application is gone; the reply answers that it was never sent
  auto slots = decode_all<I>(Call{Declaration::name, invocation.payload, invocation.webview, app});
  if (!slots) co_return invocation.reply.reject(std::move(slots).error());
  if constexpr (is_pending<I>) {
    invocation.reply.reject(not_available(Declaration::name));
  } else {
    std::optional<std::string> failure;
    try {
      if constexpr (std::is_void_v<Result>) {
        co_await call_with<I>(Body<I>::function_, *slots);
        invocation.reply.resolve(nullptr);
      } else {
        auto result = co_await call_with<I>(Body<I>::function_, *slots);
        answer_any(invocation.reply, result);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) invocation.reply.reject(std::move(*failure));
  }
}

template <Id I>
bool arm(host::Invocation&& invocation) {
  using Declaration = command_table::Command<I>;
  static_assert(body_matches<I>(), "a command's body must have exactly its declared signature");
  if constexpr (Declaration::mode == Mode::sync) {
    run_sync<I>(invocation);
  } else {
    // The whole invocation moves into the task; nothing waits for it.
    runtime::spawn(
        [invocation = std::move(invocation)]() mutable -> runtime::Task<void> {
          return run_async<I>(std::move(invocation));
        },
        std::string(Declaration::name));
  }
  return true;
}

using Arm = bool (*)(host::Invocation&&);
#define ORVELLA_ARM(name, mode, signature, params, doc) &arm<Id::name>,
inline constexpr std::array<Arm, command_table::count> arms{ORVELLA_COMMANDS(ORVELLA_ARM)};
#undef ORVELLA_ARM

}  // namespace

std::size_t command_count() { return command_table::count; }

std::optional<std::size_t> find(std::string_view name) { return lookup(name); }

std::vector<std::string_view> names() {
  return {command_table::command_names.begin(), command_table::command_names.end()};
}

host::CommandHandler make_command_builder() {
  return [](host::Invocation&& invocation) {
    const auto index = lookup(invocation.command);
    if (!index) return false;  // left untouched: the host answers with its not-found error
    return arms[*index](std::move(invocation));
  };
}

}  // namespace commands
