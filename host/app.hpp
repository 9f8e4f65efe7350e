// The application handle: what the core asks of the desktop web-view framework.
//
// - Managed states: one value per type, registered once (the first registration
//   wins) and looked up by type from any thread.
// - Windows by label, framework events to pages and core listeners, DOM events.
// - The command channel: a page's call passes the per-process invocation key
//   check (a wrong key gets no reply and one line on standard error), then the
//   access check, then the dispatcher; an unknown name is answered with
//   errors::command_not_found. A page's event and a page's channel opening
//   pass the same key check and a check of their own; a refused one gets
//   nothing and one line on standard error.
// - The application's own pages (host/own_pages.hpp): only their documents are
//   given the key, and only they send and receive events and open channels.
// - The main thread: run() runs its loop until exit and returns the exit code;
//   run_on_main() posts work there and gives the answer to the awaiting task.
// - Run events: ready, reopen, exit requested (preventable) and exit.
// - URL-scheme handlers, plug-ins (name and page-start script), and the seam
//   through which a second launch reaches the running instance.
// - Native dialogs: the save dialog, presented on the main thread by the
//   backend while a worker waits for the user's answer.
// - The status item in the desktop's status area.
//
// The App checks and keeps the books; what shows windows and runs pages is the
// backend (host/backend.hpp) it was created with.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "host/backend.hpp"
#include "host/dialogs.hpp"
#include "host/errors.hpp"
#include "host/invoke.hpp"
#include "host/own_pages.hpp"
#include "host/paths.hpp"
#include "host/window.hpp"
#include "host/window_owner.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace host {

enum class RunEventKind { ready, reopen, exit_requested, exit };

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> exit_code = std::nullopt, bool has_visible_windows = false)
      : kind_(kind), exit_code_(exit_code), has_visible_windows_(has_visible_windows) {}
  RunEventKind kind() const { return kind_; }
  // exit_requested: the requested code; absent when the last window closed.
  // exit: the code the process ends with.
  std::optional<int> exit_code() const { return exit_code_; }
  // reopen: whether any window was visible.
  bool has_visible_windows() const { return has_visible_windows_; }
  // exit_requested only: keeps the application running.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> exit_code_;
  bool has_visible_windows_;
  bool prevented_ = false;
};

struct SchemeRequest {
  std::string method = "GET";
  std::string url = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::string webview_label = {};  // the requesting web view
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
};

// A framework plug-in, as small as the application needs it.
struct Plugin {
  std::string name = {};
  std::string page_start_script = {};                     // runs at the start of every page; may be empty
  std::function<void(Webview&)> on_webview_created = {};  // optional
};

class App final : public std::enable_shared_from_this<App>, public WindowOwner {
 public:
  using Json = support::json::Json;
  using ListenerId = std::uint64_t;
  using Listener = std::function<void(const Event&)>;
  using RunHandler = std::function<void(App&, RunEvent&)>;
  // Nullopt admits the call; a text refuses it and is the call's error.
  using AccessCheck = std::function<std::optional<std::string>(const Webview& caller, std::string_view command)>;
  using SchemeHandler = std::function<SchemeResponse(App&, const SchemeRequest&)>;
  using SecondInstance = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
  // Presents a save dialog on the main thread and answers it, at once or later.
  // One set on the App stands in for the backend's own dialogs (a test's script,
  // for example).
  using SaveDialogPresenter = std::function<void(const SaveDialogRequest&, SaveDialogAnswer)>;
  using FolderDialogPresenter = std::function<void(const FolderDialogRequest&, FolderDialogAnswer)>;

  // An exit request with this code asks for a restart.
  static constexpr int restart_exit_code = std::numeric_limits<int>::max();

  struct Options {
    paths::Dirs dirs = {};
    bool handle_signals = false;  // SIGTERM and SIGINT become an exit request with code 0
    // What shows the windows and runs the pages (host/backends.hpp); none: a
    // headless backend whose pages do nothing.
    std::shared_ptr<Backend> backend = {};
    // With handle_signals: a signal that arrives while the exit its forerunner
    // requested is still held ends the process at once (status 128 + the
    // signal), saying so on standard error. For the developer's tool, whose
    // quit may wait on a local service that never checkpoints.
    bool second_signal_ends = false;
  };

  static std::shared_ptr<App> create(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const paths::Dirs& dirs() const;

  // ---- managed states ----
  // True when the value was added; false (value dropped) when T was managed already.
  template <class T>
  bool manage(T value) {
    return manage_shared<T>(std::make_shared<T>(std::move(value)));
  }
  template <class T>
  bool manage_shared(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::move(value));
  }
  // The registered T, or the error errors::state_not_registered.
  template <class T>
  support::Result<std::shared_ptr<T>> state() const {
    auto found = find_state(typeid(T));
    if (!found) return support::fail(std::string(errors::state_not_registered));
    return std::static_pointer_cast<T>(std::move(found));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  // ---- windows ----
  // Fails when the label is used by an open window or web view.
  support::Result<std::shared_ptr<Window>> create_window(WindowOptions options);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Any open web view (a window's own or a child) by label.
  std::shared_ptr<Webview> webview(std::string_view label) const;

  // ---- the application's own pages ----
  // Which pages are the application's own. Until the configuration says so,
  // every page counts as one. Set it before the first window: a web view takes
  // the origins that are given the key when it is made.
  void set_own_pages(OwnPages pages);
  // The pages set, or null while every page counts as one.
  std::shared_ptr<const OwnPages> own_pages() const override;
  bool is_own_page(std::string_view url) const;

  // ---- events ----
  // Events reach only the web views whose current page is one of the
  // application's own.
  // To every such page and every core listener.
  support::Status emit(std::string_view name, const support::json::OrderedJson& payload);
  // To the pages of the web views (or windows) labelled `label` only.
  support::Status emit_to(std::string_view label, std::string_view name, const support::json::OrderedJson& payload);
  ListenerId listen(std::string name, Listener listener);
  ListenerId listen_once(std::string name, Listener listener);
  void unlisten(ListenerId id);
  // A page's event arriving (the backend's transport), held to the checks of a
  // call of the framework's event operation (page_event_operation): the key,
  // the page must be one of the application's own, then the access check.
  // Admitted, it goes on as emit_from_page; refused, it goes nowhere and one
  // line on standard error says so.
  void page_emit(const Webview& from, std::string_view name, const support::json::OrderedJson& payload,
                 std::string_view key);
  // A page's event that passed the checks (page_emit, or the framework's
  // operation called as a command): to core listeners and the application's
  // own pages. From a page that is not one of them it goes nowhere.
  void emit_from_page(const Webview& from, std::string_view name, const support::json::OrderedJson& payload);
  // The framework operation whose grant lets a page send events.
  static constexpr std::string_view page_event_operation = "event.emit";

  // ---- the command channel ----
  // The key that the host gives the application's own pages; one per process.
  static const support::Secret& invocation_key();
  void set_access_check(AccessCheck check);
  void set_command_handler(CommandHandler handler);
  // A page's call arriving (the backend's transport). Checked and dispatched on
  // the main thread; `deliver` receives the one answer, or nothing at all when
  // the key is wrong.
  void invoke(std::shared_ptr<Webview> caller, std::string command, Payload payload, std::string_view key,
              Reply::Deliver deliver);
  // A page asking to open a channel (the backend's transport): the key check,
  // then the page must be one of the application's own. The channel's number,
  // or none (and one line on standard error) when refused.
  std::optional<std::uint32_t> page_open_channel(Webview& page, std::string_view key);

  // ---- URL schemes, plug-ins, second launches ----
  // Fails when the scheme has a handler already or is not a valid scheme name.
  support::Status register_scheme(std::string scheme, SchemeHandler handler);
  // What a page's request for a custom-scheme URL gets (the backend's transport).
  support::Result<SchemeResponse> fetch_scheme(SchemeRequest request);
  // Fails on a duplicate name. A plug-in's page-start script reaches the web
  // views created after its registration.
  support::Status register_plugin(Plugin plugin);
  std::vector<std::string> plugin_names() const;
  void set_single_instance_callback(SecondInstance callback);
  // A second launch handing over its arguments; the callback runs on the main thread.
  void second_instance(std::vector<std::string> args, std::string cwd);

  // ---- native dialogs ----
  // Save dialogs are presented by this presenter when one is set, by the
  // backend otherwise (the headless backend has no screen and cancels them).
  void set_save_dialog_presenter(SaveDialogPresenter presenter);
  // The same for folder choosers (tests answer them).
  void set_folder_dialog_presenter(FolderDialogPresenter presenter);
  // Main thread: shows a message dialog through the backend without waiting;
  // `answer` is called once the user answered (never without a screen).
  void present_message_dialog(const MessageDialogRequest& request, MessageDialogAnswer answer);
  // Whether the backend shows windows on a screen.
  bool has_screen() const;
  // Whether the main loop is GLib's on the default main context (GTK's), on
  // the main thread.
  bool runs_default_main_context() const;
  // Presents the save dialog on the main thread and waits, without a time limit,
  // for the user's answer: the chosen location, or none when cancelled. For
  // worker threads only (it fails on the main thread, which must stay free to
  // present it); fails with errors::main_thread_gone when the loop ends first.
  support::Result<std::optional<std::string>> ask_save_location(SaveDialogRequest request);
  // The same for a folder chooser: the chosen folder as a URL, or none.
  support::Result<std::optional<std::string>> ask_folder(FolderDialogRequest request);

  // ---- the status item ----
  // Fails on an empty or already shown id.
  support::Status add_status_item(StatusItemOptions item);
  void remove_status_item(std::string_view id);
  std::vector<std::string> status_items() const;
  // The item as last given (a copy), or none.
  std::optional<StatusItemOptions> status_item(std::string_view id) const;
  // Replace the menu or the tooltip of a shown item; fail when there is none.
  support::Status set_status_menu(std::string_view id, StatusMenu menu);
  support::Status set_status_tooltip(std::string_view id, std::string tooltip);
  // Whether a desktop host shows the item (the backend's answer).
  bool status_item_shown(std::string_view id) const;
  // From now on the status items go to `area` (the desktop's) in place of the
  // backend's; set before the first item is added.
  void set_status_area(std::shared_ptr<StatusArea> area);
  // Where every menu event of the status items goes: the handler receives the
  // chosen entry's id. status_menu_event is the backend's transport (and a
  // test's click); it calls the handler on the calling thread.
  void set_status_menu_handler(std::function<void(const std::string& item_id)> handler);
  void status_menu_event(const std::string& item_id);

  // ---- the main thread and run events ----
  // Runs the main loop on the calling thread (which becomes the main thread):
  // the ready event first, then posted work and run events until the exit
  // event. Gives the exit code.
  int run(RunHandler handler = {});
  bool on_main_thread() const;
  // Raises an exit request with `code`; unless prevented, the loop ends with it.
  void request_exit(int code);
  // Raises an exit request with restart_exit_code; restart_requested() tells
  // the process entry to start the application again once run() returned.
  void request_restart();
  bool restart_requested() const;
  // The user clicked the application's icon while it runs.
  void reopen();

  // Runs `job` on the main thread. After the loop has ended, the job is dropped.
  void post_to_main(std::move_only_function<void()> job) override;
  // The same, saying whether the loop took the job: false (job dropped) once
  // the exit has been raised or the loop has ended. A job taken may still be
  // dropped unrun when the loop ends before it.
  bool try_post_to_main(std::move_only_function<void()> job);

  // ---- the overlay surface (host/overlay.hpp) ----
  // The backend's, none where it draws no overlay.
  overlay::Surface* overlay_surface() const;

  // ---- the application's icon ----
  // Main thread: every window shows `icon` from now on (the backend's answer;
  // a square of 1 to 1,024 pixels a side with side * side * 4 bytes, else a
  // failure). default_icon() is the icon last set, none before the first.
  support::Status set_default_icon(WindowIcon icon);
  std::optional<WindowIcon> default_icon() const;

  // Runs `f` on the main thread and resumes the calling task with its result;
  // the error errors::main_thread_gone when the loop ended first. An exception
  // thrown by f is rethrown in the awaiting task.
  template <class F>
  auto run_on_main(F f) -> runtime::Task<support::Result<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Outcome = std::variant<Value, std::exception_ptr>;
    auto [tx, rx] = runtime::oneshot<Outcome>();
    post_to_main([tx = std::move(tx), f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          tx.send(Outcome(std::in_place_index<0>));
        } else {
          tx.send(Outcome(std::in_place_index<0>, f()));
        }
      } catch (...) {
        tx.send(Outcome(std::in_place_index<1>, std::current_exception()));
      }
    });
    auto outcome = co_await rx.recv();
    if (!outcome) co_return support::fail(std::string(errors::main_thread_gone));
    if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
    if constexpr (std::is_void_v<R>) {
      co_return support::Result<void>{};
    } else {
      co_return std::move(std::get<0>(*outcome));
    }
  }

  // ---- used by windows and web views (host/window_owner.hpp) ----
  std::uint64_t next_instance_id() override;
  // Reserves a web-view label; false when an open window or web view has it.
  bool claim_label(const std::string& label) override;
  void release_label(const std::string& label) override;
  std::vector<std::string> plugin_page_start_scripts() const override;
  void webview_created(Webview& webview) override;
  void window_destroyed(Window& window) override;
  void window_focused(const Window& window) override;

 private:
  // Runs `present` on the main thread with the answer a worker then waits for.
  support::Result<std::optional<std::string>> ask_dialog(std::function<void(App&, SaveDialogAnswer)> present);
  struct Impl;
  explicit App(Options options);
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<StatusArea> status_area() const;
  support::Status change_status_item(std::string_view id, const std::function<void(StatusItemOptions&)>& change);
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
