#include "host/app.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "host/headless/backend.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ridavavoviz_lib::host";
constexpr std::size_t kMaxLoggedName = 128;

// A name sent by a page, fit for one line of standard error.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxLoggedName)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (text.size() > kMaxLoggedName) out += "...";
  return out;
}

// One line on standard error for a page's message that the host refused.
void say_refused(std::string_view what, std::string_view webview, std::string_view why) {
  std::fprintf(stderr, "refused %.*s from web view `%s`: %.*s\n", static_cast<int>(what.size()), what.data(),
               printable(webview).c_str(), static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
}

constexpr std::string_view kWrongKey = "the invocation key does not match";
constexpr std::string_view kNotOwn = "the page is not one of the application's own";

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Re-arms itself until the set is cancelled.
void watch_signals(const std::shared_ptr<asio::signal_set>& signals, std::weak_ptr<App> app, bool second_ends,
                   bool requested = false) {
  signals->async_wait([signals, app, second_ends, requested](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (second_ends && requested) {
      constexpr std::string_view text = "a second termination signal ends the process without finishing the quit\n";
      (void)::write(2, text.data(), text.size());
      std::_Exit(128 + signal);
    }
    support::log::info(kTarget, "termination signal received; requesting exit", {{"signal", signal}});
    if (auto a = app.lock()) a->request_exit(0);
    watch_signals(signals, app, second_ends, true);
  });
}

}  // namespace

struct App::Impl {
  explicit Impl(Options o) : options(std::move(o)), backend(options.backend) {
    if (!backend) backend = std::make_shared<headless::Backend>();
  }

  struct ListenerEntry {
    ListenerId id;
    std::string name;
    Listener listener;
    bool once;
  };

  Options options;
  std::shared_ptr<Backend> backend;

  mutable std::mutex mutex;  // everything up to the main loop's fields
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::shared_ptr<Window>> windows;
  std::set<std::string, std::less<>> labels;
  std::vector<ListenerEntry> listeners;
  ListenerId next_listener = 1;
  AccessCheck access_check;
  std::shared_ptr<const OwnPages> own_pages;  // null: every page counts as own
  CommandHandler command_handler;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  std::vector<Plugin> plugins;
  SecondInstance second_instance;
  SaveDialogPresenter save_dialog_presenter;
  FolderDialogPresenter folder_dialog_presenter;
  std::optional<WindowIcon> default_icon;
  std::map<std::string, StatusItemOptions, std::less<>> status_items;
  std::shared_ptr<StatusArea> status_area;  // null: the backend's
  std::shared_ptr<const std::function<void(const std::string&)>> status_menu_handler;

  std::atomic<std::uint64_t> next_event_id{1};
  std::atomic<std::uint64_t> next_instance{1};

  // The main loop: the backend's, which drains `jobs` on the main thread.
  std::mutex loop_mutex;
  std::deque<std::move_only_function<void()>> jobs;
  bool loop_started = false;
  bool loop_ended = false;
  bool exiting = false;  // the exit event has been raised
  int exit_code = 0;
  std::atomic<bool> restart{false};
  std::atomic<std::thread::id> main_thread{};
  RunHandler run_handler;  // main thread only

  std::vector<std::shared_ptr<Webview>> open_webviews() const {
    std::vector<std::shared_ptr<Webview>> out;
    std::lock_guard lock(mutex);
    for (const auto& w : windows) {
      for (auto& v : w->webviews()) out.push_back(std::move(v));
    }
    return out;
  }

  bool is_own_page(std::string_view url) const {
    std::shared_ptr<const OwnPages> own;
    {
      std::lock_guard lock(mutex);
      own = own_pages;
    }
    return is_own(own, url);
  }

  // The open web views whose current page is one of the application's own:
  // the only ones that events reach.
  std::vector<std::shared_ptr<Webview>> own_webviews() const {
    auto out = open_webviews();
    std::erase_if(out, [&](const auto& v) { return !is_own_page(v->url()); });
    return out;
  }

  // The installed access check's answer for `command` from `caller`: nullopt
  // admits; a check that throws refuses.
  std::optional<std::string> access_refusal(const Webview& caller, std::string_view command) {
    AccessCheck check;
    {
      std::lock_guard lock(mutex);
      check = access_check;
    }
    if (!check) return std::nullopt;
    try {
      return check(caller, command);
    } catch (...) {
      support::log::error(kTarget, "access check failed",
                          {{"command", command}, {"error", runtime::describe(std::current_exception())}});
      return errors::command_not_allowed(command);
    }
  }

  void call_listeners(const Event& event) {
    std::vector<Listener> matching;
    {
      std::lock_guard lock(mutex);
      for (const auto& l : listeners) {
        if (l.name == event.name) matching.push_back(l.listener);
      }
      std::erase_if(listeners, [&](const ListenerEntry& l) { return l.once && l.name == event.name; });
    }
    for (auto& l : matching) {
      try {
        l(event);
      } catch (...) {
        support::log::error(kTarget, "event listener failed",
                            {{"event", event.name}, {"error", runtime::describe(std::current_exception())}});
      }
    }
  }

  void fire(App& app, RunEvent& event) {
    if (!run_handler) return;
    try {
      run_handler(app, event);
    } catch (...) {
      support::log::error(kTarget, "run event handler failed",
                          {{"error", runtime::describe(std::current_exception())}});
    }
  }

  // On the main thread, whenever the backend's loop is woken: posted work in
  // order, until none is left or the exit event has been raised.
  void drain() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::lock_guard lock(loop_mutex);
        if (exiting) {
          backend->stop();
          return;
        }
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        support::log::error(kTarget, "main-thread work failed",
                            {{"error", runtime::describe(std::current_exception())}});
      }
    }
  }

  // On the main thread.
  void exit_requested(App& app, std::optional<int> code) {
    {
      std::lock_guard lock(loop_mutex);
      if (exiting) return;
    }
    RunEvent event(RunEventKind::exit_requested, code);
    fire(app, event);
    if (event.exit_prevented()) return;
    const int final_code = code.value_or(0);
    RunEvent exit(RunEventKind::exit, final_code == restart_exit_code ? 0 : final_code);
    {
      std::lock_guard lock(loop_mutex);
      if (exiting) return;
      exiting = true;
      exit_code = *exit.exit_code();
    }
    restart = final_code == restart_exit_code;
    fire(app, exit);
  }

  // On the main thread: the key check, the access check, then the dispatcher.
  void dispatch(std::shared_ptr<Webview> caller, std::string command, Payload payload, const support::Secret& key,
                Reply::Deliver deliver) {
    if (!invocation_key().equals(key.expose())) {
      say_refused(fmt::format("a call of `{}`", printable(command)), caller ? caller->label() : "", kWrongKey);
      return;  // no reply at all: `deliver` is dropped uncalled
    }
    Reply reply(std::move(deliver));
    if (!caller) {
      reply.reject(Json(errors::command_not_found(command)));
      return;
    }
    if (auto refusal = access_refusal(*caller, command)) {
      reply.reject(Json(std::move(*refusal)));
      return;
    }
    CommandHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = command_handler;
    }
    Invocation invocation{command, std::move(payload), std::move(caller), std::move(reply)};
    try {
      if (handler && handler(std::move(invocation))) return;
    } catch (...) {
      const auto what = runtime::describe(std::current_exception());
      support::log::error(kTarget, "command handler failed", {{"command", command}, {"error", what}});
      invocation.reply.reject(Json(what));  // no-op when the handler took the reply
      return;
    }
    invocation.reply.reject(Json(errors::command_not_found(command)));
  }
};

App::App(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() = default;

std::shared_ptr<App> App::create(Options options) { return std::shared_ptr<App>(new App(std::move(options))); }

const paths::Dirs& App::dirs() const { return impl_->options.dirs; }

// ---- managed states -----------------------------------------------------------

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->mutex);
  return impl_->states.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::find_state(std::type_index type) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

// ---- windows ------------------------------------------------------------------

support::Result<std::shared_ptr<Window>> App::create_window(WindowOptions options) {
  if (options.label.empty()) return support::fail("a window needs a label");
  if (!claim_label(options.label)) {
    return support::fail(fmt::format("a window or web view labelled `{}` already exists", options.label));
  }
  auto scripts = plugin_page_start_scripts();
  scripts.insert(scripts.end(), options.page_start_scripts.begin(), options.page_start_scripts.end());
  WebviewOptions webview_options{options.label, options.url,
                                 Geometry{0, 0, options.geometry.width, options.geometry.height}, std::move(scripts)};
  webview_options.ephemeral = options.ephemeral_storage;
  webview_options.navigation_filter = options.navigation_filter;
  const bool focused = options.focused && options.visible;
  auto window = std::make_shared<Window>(weak_from_this(), weak_from_this(), options, next_instance_id());
  window->attach_backend(impl_->backend->create_window(WindowSpec{std::move(options), window}));
  auto webview = window->place_webview(std::move(webview_options), true);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->windows.push_back(window);
  }
  if (focused) window_focused(*window);
  webview_created(*webview);
  return window;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  for (const auto& w : impl_->windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->windows;
}

std::shared_ptr<Webview> App::webview(std::string_view label) const {
  for (auto& v : impl_->open_webviews()) {
    if (v->label() == label) return v;
  }
  return nullptr;
}

std::uint64_t App::next_instance_id() { return impl_->next_instance.fetch_add(1); }

bool App::claim_label(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  return impl_->labels.insert(label).second;
}

void App::release_label(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  impl_->labels.erase(label);
}

std::vector<std::string> App::plugin_page_start_scripts() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& p : impl_->plugins) {
    if (!p.page_start_script.empty()) out.push_back(p.page_start_script);
  }
  return out;
}

void App::webview_created(Webview& webview) {
  std::vector<std::function<void(Webview&)>> hooks;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& p : impl_->plugins) {
      if (p.on_webview_created) hooks.push_back(p.on_webview_created);
    }
  }
  for (auto& h : hooks) h(webview);
}

void App::window_destroyed(Window& window) {
  bool last = false;
  {
    std::lock_guard lock(impl_->mutex);
    const auto before = impl_->windows.size();
    std::erase_if(impl_->windows, [&](const auto& w) { return w.get() == &window; });
    last = before != impl_->windows.size() && impl_->windows.empty();
  }
  bool running = false;
  {
    std::lock_guard lock(impl_->loop_mutex);
    running = impl_->loop_started && !impl_->loop_ended && !impl_->exiting;
  }
  // As the desktop frameworks do: closing the last window asks to exit, without a code.
  if (last && running) {
    post_to_main([self = shared_from_this()] { self->impl_->exit_requested(*self, std::nullopt); });
  }
}

void App::window_focused(const Window& window) {
  for (auto& w : windows()) {
    if (w.get() != &window) w->set_focused(false);
  }
}

// ---- events ---------------------------------------------------------------------

support::Status App::emit(std::string_view name, const support::json::OrderedJson& payload) {
  const Event event{impl_->next_event_id.fetch_add(1), std::string(name), payload, {}};
  for (auto& v : impl_->own_webviews()) v->deliver_event(event);
  impl_->call_listeners(event);
  return support::ok();
}

support::Status App::emit_to(std::string_view label, std::string_view name, const support::json::OrderedJson& payload) {
  const Event event{impl_->next_event_id.fetch_add(1), std::string(name), payload, {}};
  for (auto& v : impl_->own_webviews()) {
    const auto w = v->window();
    if (v->label() == label || (w && w->label() == label)) v->deliver_event(event);
  }
  return support::ok();
}

App::ListenerId App::listen(std::string name, Listener listener) {
  std::lock_guard lock(impl_->mutex);
  const auto id = impl_->next_listener++;
  impl_->listeners.push_back({id, std::move(name), std::move(listener), false});
  return id;
}

App::ListenerId App::listen_once(std::string name, Listener listener) {
  std::lock_guard lock(impl_->mutex);
  const auto id = impl_->next_listener++;
  impl_->listeners.push_back({id, std::move(name), std::move(listener), true});
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->listeners, [&](const auto& l) { return l.id == id; });
}

void App::page_emit(const Webview& from, std::string_view name, const support::json::OrderedJson& payload,
                    std::string_view key) {
  constexpr std::string_view what = "a page's emit message";
  if (!invocation_key().equals(key)) return say_refused(what, from.label(), kWrongKey);
  if (!impl_->is_own_page(from.url())) return say_refused(what, from.label(), kNotOwn);
  if (auto refusal = impl_->access_refusal(from, page_event_operation)) {
    return say_refused(what, from.label(), *refusal);
  }
  emit_from_page(from, name, payload);
}

void App::emit_from_page(const Webview& from, std::string_view name, const support::json::OrderedJson& payload) {
  if (!impl_->is_own_page(from.url())) return;
  const Event event{impl_->next_event_id.fetch_add(1), std::string(name), payload, from.label()};
  for (auto& v : impl_->own_webviews()) v->deliver_event(event);
  impl_->call_listeners(event);
}

// ---- the application's own pages ------------------------------------------------------

void App::set_own_pages(OwnPages pages) {
  std::lock_guard lock(impl_->mutex);
  impl_->own_pages = std::make_shared<const OwnPages>(std::move(pages));
}

std::shared_ptr<const OwnPages> App::own_pages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->own_pages;
}

bool App::is_own_page(std::string_view url) const { return impl_->is_own_page(url); }

// ---- the command channel ------------------------------------------------------------

const support::Secret& App::invocation_key() {
  static const support::Secret key(support::crypto::hex_encode(support::crypto::random_bytes(32).value()));
  return key;
}

void App::set_access_check(AccessCheck check) {
  std::lock_guard lock(impl_->mutex);
  impl_->access_check = std::move(check);
}

void App::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->command_handler = std::move(handler);
}

void App::invoke(std::shared_ptr<Webview> caller, std::string command, Payload payload, std::string_view key,
                 Reply::Deliver deliver) {
  post_to_main([self = shared_from_this(), caller = std::move(caller), command = std::move(command),
                payload = std::move(payload), key = support::Secret(key), deliver = std::move(deliver)]() mutable {
    self->impl_->dispatch(std::move(caller), std::move(command), std::move(payload), key, std::move(deliver));
  });
}

std::optional<std::uint32_t> App::page_open_channel(Webview& page, std::string_view key) {
  constexpr std::string_view what = "a page's channel message";
  if (!invocation_key().equals(key)) {
    say_refused(what, page.label(), kWrongKey);
    return std::nullopt;
  }
  const auto own = own_pages();
  auto number = page.page_create_channel([&own](std::string_view url) { return is_own(own, url); });
  if (!number) say_refused(what, page.label(), kNotOwn);
  return number;
}

// ---- URL schemes, plug-ins, second launches ----------------------------------------------

support::Status App::register_scheme(std::string scheme, SchemeHandler handler) {
  if (!valid_scheme(scheme)) return support::fail(fmt::format("`{}` is not a valid URL scheme name", scheme));
  if (!handler) return support::fail("a URL scheme needs a handler");
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->schemes.try_emplace(scheme, std::move(handler)).second) {
      return support::fail(fmt::format("URL scheme `{}` already has a handler", scheme));
    }
  }
  impl_->backend->register_scheme(scheme);
  return support::ok();
}

support::Result<SchemeResponse> App::fetch_scheme(SchemeRequest request) {
  const auto colon = request.url.find(':');
  if (colon == std::string::npos) return support::fail(fmt::format("not a URL: {}", request.url));
  const auto scheme = request.url.substr(0, colon);
  SchemeHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->schemes.find(scheme);
    if (it == impl_->schemes.end()) return support::fail(fmt::format("no handler for URL scheme `{}`", scheme));
    handler = it->second;
  }
  try {
    return handler(*this, request);
  } catch (...) {
    return support::fail(runtime::describe(std::current_exception()));
  }
}

support::Status App::register_plugin(Plugin plugin) {
  if (plugin.name.empty()) return support::fail("a plug-in needs a name");
  std::lock_guard lock(impl_->mutex);
  for (const auto& p : impl_->plugins) {
    if (p.name == plugin.name) return support::fail(fmt::format("plug-in `{}` is already registered", plugin.name));
  }
  impl_->plugins.push_back(std::move(plugin));
  return support::ok();
}

std::vector<std::string> App::plugin_names() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& p : impl_->plugins) out.push_back(p.name);
  return out;
}

void App::set_single_instance_callback(SecondInstance callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->second_instance = std::move(callback);
}

void App::second_instance(std::vector<std::string> args, std::string cwd) {
  post_to_main([self = shared_from_this(), args = std::move(args), cwd = std::move(cwd)]() mutable {
    SecondInstance callback;
    {
      std::lock_guard lock(self->impl_->mutex);
      callback = self->impl_->second_instance;
    }
    if (callback) callback(*self, std::move(args), std::move(cwd));
  });
}

// ---- native dialogs ------------------------------------------------------------------

struct SaveDialogAnswer::Wait {
  enum class Stage { waiting, presented, answered, gone };
  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::waiting;
  std::optional<std::string> location;

  // The first final answer counts.
  void settle(Stage to, std::optional<std::string> chosen = std::nullopt) {
    std::lock_guard lock(mutex);
    if (stage == Stage::answered || stage == Stage::gone) return;
    stage = to;
    location = std::move(chosen);
    changed.notify_all();
  }
};

SaveDialogAnswer::SaveDialogAnswer(std::shared_ptr<Wait> wait) : wait_(std::move(wait)) {}

SaveDialogAnswer& SaveDialogAnswer::operator=(SaveDialogAnswer&& other) noexcept {
  if (this != &other) {
    if (wait_) wait_->settle(Wait::Stage::answered);
    wait_ = std::move(other.wait_);
  }
  return *this;
}

SaveDialogAnswer::~SaveDialogAnswer() {
  if (wait_) wait_->settle(Wait::Stage::answered);  // unanswered: cancelled
}

void SaveDialogAnswer::operator()(std::optional<std::string> location) {
  if (!wait_) return;
  wait_->settle(Wait::Stage::answered, std::move(location));
  wait_.reset();
}

void App::set_save_dialog_presenter(SaveDialogPresenter presenter) {
  std::lock_guard lock(impl_->mutex);
  impl_->save_dialog_presenter = std::move(presenter);
}

void App::set_folder_dialog_presenter(FolderDialogPresenter presenter) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder_dialog_presenter = std::move(presenter);
}

void App::present_message_dialog(const MessageDialogRequest& request, MessageDialogAnswer answer) {
  impl_->backend->present_message_dialog(request, std::move(answer));
}

bool App::has_screen() const { return impl_->backend->has_screen(); }

bool App::runs_default_main_context() const { return impl_->backend->runs_default_main_context(); }

support::Result<std::optional<std::string>> App::ask_save_location(SaveDialogRequest request) {
  return ask_dialog([request = std::move(request)](App& self, SaveDialogAnswer answer) {
    SaveDialogPresenter presenter;
    {
      std::lock_guard lock(self.impl_->mutex);
      presenter = self.impl_->save_dialog_presenter;
    }
    if (presenter) {
      presenter(request, std::move(answer));
    } else {
      self.impl_->backend->present_save_dialog(request, std::move(answer));
    }
  });
}

support::Result<std::optional<std::string>> App::ask_folder(FolderDialogRequest request) {
  return ask_dialog([request = std::move(request)](App& self, FolderDialogAnswer answer) {
    FolderDialogPresenter presenter;
    {
      std::lock_guard lock(self.impl_->mutex);
      presenter = self.impl_->folder_dialog_presenter;
    }
    if (presenter) {
      presenter(request, std::move(answer));
    } else {
      self.impl_->backend->present_folder_dialog(request, std::move(answer));
    }
  });
}

support::Result<std::optional<std::string>> App::ask_dialog(std::function<void(App&, SaveDialogAnswer)> present) {
  using Stage = SaveDialogAnswer::Wait::Stage;
  {
    // Once the loop has ended, its thread's id may be another thread's.
    std::lock_guard lock(impl_->loop_mutex);
    if (!impl_->loop_ended && on_main_thread()) return support::fail(std::string(errors::dialog_on_main_thread));
  }
  auto wait = std::make_shared<SaveDialogAnswer::Wait>();
  // A job dropped unrun (the loop ended) tells the waiter that nobody will present it.
  struct Unpresented {
    std::shared_ptr<SaveDialogAnswer::Wait> wait;
    Unpresented(std::shared_ptr<SaveDialogAnswer::Wait> w) : wait(std::move(w)) {}
    Unpresented(Unpresented&&) noexcept = default;
    ~Unpresented() {
      if (wait) wait->settle(Stage::gone);
    }
  };
  post_to_main([self = shared_from_this(), present = std::move(present), guard = Unpresented(wait)]() mutable {
    auto presented = std::move(guard.wait);
    {
      std::lock_guard lock(presented->mutex);
      presented->stage = Stage::presented;
    }
    present(*self, SaveDialogAnswer(std::move(presented)));
  });
  std::unique_lock lock(wait->mutex);
  wait->changed.wait(lock, [&] { return wait->stage == Stage::answered || wait->stage == Stage::gone; });
  if (wait->stage == Stage::gone) return support::fail(std::string(errors::main_thread_gone));
  return std::move(wait->location);
}

// ---- the status item ----------------------------------------------------------------

support::Status App::add_status_item(StatusItemOptions item) {
  if (item.id.empty()) return support::fail("a status item needs an id");
  item.menu_event = [weak = weak_from_this()](const std::string& entry_id) {
    if (auto app = weak.lock()) app->status_menu_event(entry_id);
  };
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->status_items.emplace(item.id, item).second) {
      return support::fail(fmt::format("status item `{}` is already shown", item.id));
    }
  }
  if (auto area = status_area()) {
    area->show(item);
  } else {
    impl_->backend->show_status_item(item);
  }
  return support::ok();
}

void App::remove_status_item(std::string_view id) {
  {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->status_items.find(id);
    if (it == impl_->status_items.end()) return;
    impl_->status_items.erase(it);
  }
  if (auto area = status_area()) {
    area->remove(std::string(id));
  } else {
    impl_->backend->remove_status_item(std::string(id));
  }
}

std::vector<std::string> App::status_items() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, item] : impl_->status_items) ids.push_back(id);
  return ids;
}

std::optional<StatusItemOptions> App::status_item(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->status_items.find(id);
  if (it == impl_->status_items.end()) return std::nullopt;
  return it->second;
}

void App::set_status_area(std::shared_ptr<StatusArea> area) {
  std::lock_guard lock(impl_->mutex);
  impl_->status_area = std::move(area);
}

std::shared_ptr<StatusArea> App::status_area() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->status_area;
}

support::Status App::change_status_item(std::string_view id, const std::function<void(StatusItemOptions&)>& change) {
  StatusItemOptions copy;
  {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->status_items.find(id);
    if (it == impl_->status_items.end()) return support::fail(fmt::format("status item `{}` is not shown", id));
    change(it->second);
    copy = it->second;
  }
  if (auto area = status_area()) {
    area->update(copy);
  } else {
    impl_->backend->update_status_item(copy);
  }
  return support::ok();
}

support::Status App::set_status_menu(std::string_view id, StatusMenu menu) {
  return change_status_item(id, [&](StatusItemOptions& item) { item.menu = std::move(menu); });
}

support::Status App::set_status_tooltip(std::string_view id, std::string tooltip) {
  return change_status_item(id, [&](StatusItemOptions& item) { item.tooltip = std::move(tooltip); });
}

bool App::status_item_shown(std::string_view id) const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->status_items.contains(id)) return false;
  }
  if (auto area = status_area()) return area->shown(std::string(id));
  return impl_->backend->status_item_shown(std::string(id));
}

void App::set_status_menu_handler(std::function<void(const std::string& item_id)> handler) {
  auto shared = std::make_shared<const std::function<void(const std::string&)>>(std::move(handler));
  std::lock_guard lock(impl_->mutex);
  impl_->status_menu_handler = std::move(shared);
}

void App::status_menu_event(const std::string& item_id) {
  std::shared_ptr<const std::function<void(const std::string&)>> handler;
  {
    std::lock_guard lock(impl_->mutex);
    handler = impl_->status_menu_handler;
  }
  if (handler && *handler) (*handler)(item_id);
}

// ---- the main thread and run events -------------------------------------------------

int App::run(RunHandler handler) {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.loop_mutex);
    if (impl.loop_started) return -1;  // one loop per application
    impl.loop_started = true;
  }
  impl.main_thread = std::this_thread::get_id();
  impl.run_handler = std::move(handler);

  std::shared_ptr<asio::signal_set> signals;
  if (impl.options.handle_signals) {
    signals = std::make_shared<asio::signal_set>(runtime::executor(), SIGINT, SIGTERM);
    watch_signals(signals, weak_from_this(), impl.options.second_signal_ends);
  }

  RunEvent ready(RunEventKind::ready);
  impl.fire(*this, ready);
  impl.backend->wake();  // whatever the ready event posted, and anything posted before run()
  impl.backend->run([&impl] { impl.drain(); });

  std::deque<std::move_only_function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(impl.loop_mutex);
    impl.loop_ended = true;
    dropped.swap(impl.jobs);
    code = impl.exit_code;
  }
  dropped.clear();  // their awaiting tasks learn that the main thread has gone
  if (signals) asio::post(signals->get_executor(), [signals] { signals->cancel(); });
  impl.run_handler = nullptr;
  return code;
}

bool App::on_main_thread() const { return impl_->main_thread.load() == std::this_thread::get_id(); }

void App::request_exit(int code) {
  post_to_main([self = shared_from_this(), code] { self->impl_->exit_requested(*self, code); });
}

void App::request_restart() { request_exit(restart_exit_code); }

bool App::restart_requested() const { return impl_->restart.load(); }

void App::reopen() {
  post_to_main([self = shared_from_this()] {
    bool visible = false;
    for (const auto& w : self->windows()) visible = visible || w->is_visible();
    RunEvent event(RunEventKind::reopen, std::nullopt, visible);
    self->impl_->fire(*self, event);
  });
}

bool App::try_post_to_main(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(impl_->loop_mutex);
    if (!impl_->loop_ended && !impl_->exiting) {
      impl_->jobs.push_back(std::move(job));
      impl_->backend->wake();
      return true;
    }
  }
  job = nullptr;  // dropped outside the lock
  return false;
}

// ---- the overlay surface ------------------------------------------------------------

overlay::Surface* App::overlay_surface() const { return impl_->backend->overlay_surface(); }

// ---- the application's icon ----------------------------------------------------------

support::Status App::set_default_icon(WindowIcon icon) {
  if (!on_main_thread()) return support::fail("the application's icon is set on the main thread only");
  if (icon.side < 1 || icon.side > 1024 || icon.rgba.size() != std::size_t(icon.side) * std::size_t(icon.side) * 4)
    return support::fail("the application's icon is not a square of RGBA pixels");
  if (auto shown = impl_->backend->set_default_icon(icon); !shown) return shown;
  std::lock_guard lock(impl_->mutex);
  impl_->default_icon = std::move(icon);
  return support::ok();
}

std::optional<WindowIcon> App::default_icon() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->default_icon;
}

void App::post_to_main(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(impl_->loop_mutex);
    if (!impl_->loop_ended) {
      impl_->jobs.push_back(std::move(job));
      impl_->backend->wake();
      return;
    }
  }
  job = nullptr;  // dropped outside the lock
}

}  // namespace host
