/*
 * Turns each dictation command into a JSON request and carries it to the native engine on the main
 * thread. A command builds the request with `request_of`, `call` hops threads, `main_step` checks
 * and sends, and `read_result` converts the answer to the command's type. An error from any of
 * these steps ends the command and reaches its caller as the failed result. `dictation_prepare` is
 * the one command that may send more than one request.
 */
#include "src/dictation/dictation.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/commands/caller.hpp"
#include "src/dictation/dictation_native.hpp"
#include "support/log.hpp"

namespace dictation {

namespace {

using support::fail;

// The engine's result as T, or nothing when it does not fit.
template <class T>
std::optional<T> read_result(const Json& value) {
  // The match is strict: `Nothing` takes only null and bool only a JSON boolean, so an answer of 1
  // or "true" for a bool gives nullopt.
  if constexpr (std::is_same_v<T, Nothing>) {
    if (value.is_null()) return Nothing{};
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_boolean()) return value.get<bool>();
    return std::nullopt;
  } else {
    // The decoder's own error is dropped here; `main_step` reports kUnreadable in its place.
    auto decoded = support::json::decode<T>(value);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
}

// The main-thread step of a typed call.
template <class T>
support::Result<T> main_step(host::App& app, Json request) {
  // The window is looked up inside the step, not before the hop, because it may close while the
  // step waits for the main thread.
  const auto window = app.window("main");
  const auto main = window ? window->webview() : nullptr;
  if (!main) return fail(std::string(kMainWindowClosed));
  // Comes before the engine is touched, so a refused page neither sets it up nor sends it
  // anything.
  TRY_STATUS(commands::check(commands::computer_access, *main));
  // Runs ahead of each request, so a set-up failure that `run_setup` only logged is tried again by
  // the next command.
  TRY_STATUS(native::setup(app));
  const auto result = TRY(native::call(app, std::move(request)));
  auto typed = read_result<T>(result);
  if (!typed) return fail(std::string(kUnreadable));
  return std::move(*typed);
}

// Builds one flat object: "audio" with account "a" and id "7" gives
// {"action":"audio","account":"a","id":"7"}. Members are written after the action, so a member
// keyed "action" would replace it, and of two equal keys the last one stays.
Json request_of(std::string_view action, std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = {{"action", std::string(action)}};
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// Narrows a `Result<Nothing>` to a plain status for commands that return no data. The engine must
// still answer null: any other value fails with kUnreadable even though the engine reported
// success.
runtime::Task<support::Status> nothing_call(host::App& app, WebviewRef webview, Json request) {
  auto task = call<Nothing>(app, std::move(webview), std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) co_return fail(std::move(answer).error());
  co_return support::ok();
}

void run_setup(host::App& app) {
  if (auto set_up = native::setup(app); !set_up)
    support::log::warn(kLogTarget, "Native dictation setup failed", {{"error", set_up.error()}});
}

}  // namespace

// The web view argument is unnamed and unused; access is checked against the main window's own
// view in `main_step`. The request is moved out when the step runs, so one step serves a single
// run.
template <class T>
runtime::Task<support::Result<T>> call(host::App& app, std::shared_ptr<host::Webview>, Json request) {
  // The step keeps the application alive while it waits for the main thread.
  std::function<support::Result<T>()> step = [shared = app.shared_from_this(), request = std::move(request)]() mutable {
    return main_step<T>(*shared, std::move(request));
  };
  auto hop = app.run_on_main(std::move(step));
  auto answered = co_await std::move(hop);
  // Two results are nested here. The outer one fails when the hop gave no answer, which becomes
  // kServiceClosed; the inner one is the step's own success or error and is passed on unchanged.
  if (!answered) co_return fail(std::string(kServiceClosed));
  co_return std::move(*answered);
}

// The body of `call` is visible only in this source file, so each result type needs its
// instantiation here; a command with a new type would otherwise fail to link.
template runtime::Task<support::Result<DictationStatus>> call(host::App&, std::shared_ptr<host::Webview>, Json);
template runtime::Task<support::Result<std::vector<DictationRecord>>> call(host::App&, std::shared_ptr<host::Webview>,
                                                                          Json);
template runtime::Task<support::Result<DictationAudio>> call(host::App&, std::shared_ptr<host::Webview>, Json);
template runtime::Task<support::Result<bool>> call(host::App&, std::shared_ptr<host::Webview>, Json);
template runtime::Task<support::Result<Nothing>> call(host::App&, std::shared_ptr<host::Webview>, Json);

// Off the main thread this only queues the work, so its return does not mean that the engine is
// ready.
void setup(host::App& app) {
  if (app.on_main_thread()) return run_setup(app);
  app.post_to_main([shared = app.shared_from_this()] { run_setup(*shared); });
}

// Calls the engine directly instead of through `main_step`, which would fail once the main window
// is gone and would first set the engine up. The engine's answer is dropped on both paths.
void shutdown(host::App& app) {
  if (app.on_main_thread()) {
    (void)native::call(app, Json{{"action", "shutdown"}});
    return;
  }
  app.post_to_main([shared = app.shared_from_this()] { (void)native::call(*shared, Json{{"action", "shutdown"}}); });
}

// ---- the take commands ----

runtime::Task<support::Result<DictationStatus>> dictation_activate(host::App& app, WebviewRef webview,
                                                                   std::optional<std::string> account) {
  // A missing account is sent as an explicit null, so the "account" key is present in either case.
  auto task = call<DictationStatus>(
      app, std::move(webview), request_of("activate", {{"account", account ? Json(*account) : Json(nullptr)}}));
  co_return co_await std::move(task);
}

// Asks until the engine answers true, pausing 100 ms after each false. Answers of false, false,
// true mean the requests "prepare", "prepared", "prepared" and two pauses, so about 200 ms plus
// the calls. A failed call ends the loop with its error.
runtime::Task<support::Status> dictation_prepare(host::App& app, WebviewRef webview, std::string account,
                                                 std::string token) {
  const auto clock = platform::clock_of(app);
  std::string_view action = "prepare";
  for (;;) {
    // The web view, account and token are copied, not moved, because the next round needs them
    // again.
    auto task = call<bool>(app, webview, request_of(action, {{"account", account}, {"token", token}}));
    auto ready = co_await std::move(task);
    if (!ready) co_return fail(std::move(ready).error());
    if (*ready) co_return support::ok();
    // Holds neither the main thread nor a runtime thread.
    auto pause = runtime::sleep_for(clock, std::chrono::milliseconds(100));
    co_await std::move(pause);
    // From the second round on only the state is asked for, so "prepare" itself is sent once per
    // command.
    action = "prepared";
  }
}

runtime::Task<support::Result<DictationStatus>> dictation_start(host::App& app, WebviewRef webview,
                                                                std::string account, std::string token) {
  auto task = call<DictationStatus>(app, std::move(webview),
                                           request_of("start", {{"account", account}, {"token", token}}));
  co_return co_await std::move(task);
}

runtime::Task<support::Status> dictation_stop(host::App& app, WebviewRef webview, std::string account,
                                              std::string token) {
  auto task = nothing_call(app, std::move(webview), request_of("stop", {{"account", account}, {"token", token}}));
  co_return co_await std::move(task);
}

runtime::Task<support::Status> dictation_cancel(host::App& app, WebviewRef webview, std::string account,
                                                std::string token) {
  auto task = nothing_call(app, std::move(webview),
                                  request_of("cancel", {{"account", account}, {"token", token}}));
  co_return co_await std::move(task);
}

runtime::Task<support::Status> dictation_dismiss(host::App& app, WebviewRef webview, std::string account,
                                                 std::string token) {
  auto task = nothing_call(app, std::move(webview),
                                  request_of("dismiss", {{"account", account}, {"token", token}}));
  co_return co_await std::move(task);
}

// ---- the settings and recordings commands ----

runtime::Task<support::Result<DictationStatus>> dictation_status(host::App& app, WebviewRef webview,
                                                                 std::string account) {
  auto task = call<DictationStatus>(app, std::move(webview), request_of("status", {{"account", account}}));
  co_return co_await std::move(task);
}

runtime::Task<support::Status> dictation_request_permissions(host::App& app, WebviewRef webview, std::string account) {
  auto task = nothing_call(app, std::move(webview), request_of("permissions", {{"account", account}}));
  co_return co_await std::move(task);
}

runtime::Task<support::Result<DictationStatus>> dictation_update(host::App& app, WebviewRef webview,
                                                                 std::string account, std::string revision,
                                                                 DictationPreferences preferences) {
  // `revision` is forwarded as text and not compared here; a refusal by the engine comes back as
  // the call's error.
  auto task = call<DictationStatus>(
      app, std::move(webview),
      request_of("update", {{"account", account}, {"revision", revision}, {"preferences", to_value(preferences)}}));
  co_return co_await std::move(task);
}

runtime::Task<support::Result<std::vector<DictationRecord>>> dictation_records(host::App& app, WebviewRef webview,
                                                                               std::string account) {
  auto task = call<std::vector<DictationRecord>>(app, std::move(webview),
                                                        request_of("records", {{"account", account}}));
  co_return co_await std::move(task);
}

runtime::Task<support::Result<DictationAudio>> dictation_audio(host::App& app, WebviewRef webview,
                                                               std::string account, std::string id) {
  auto task = call<DictationAudio>(app, std::move(webview),
                                          request_of("audio", {{"account", account}, {"id", id}}));
  co_return co_await std::move(task);
}

runtime::Task<support::Status> dictation_remove(host::App& app, WebviewRef webview, std::string account,
                                                std::optional<std::string> id) {
  // Without an id the key is still sent, holding null, so the engine sees the difference between a
  // named recording and none.
  auto task = nothing_call(app, std::move(webview),
                                  request_of("remove", {{"account", account}, {"id", id ? Json(*id) : Json(nullptr)}}));
  co_return co_await std::move(task);
}

}  // namespace dictation
