// Windows and pages of the WebKitGTK backend.
#include <map>
#include <optional>
#include <variant>

#include "host/app.hpp"
#include "host/webkitgtk/channel.hpp"
#include "host/webkitgtk/backend.hpp"
#include "host/webkitgtk/gtk.hpp"
#include "support/log.hpp"

namespace host::webkitgtk {

namespace {

constexpr const char* kPageKey = "orvella-page";

struct WindowState;

// The reply a page's message waits for (channel.hpp): answered once with a
// text, on the main thread. One never answered gets WebKit's undefined, which
// the page script leaves unsettled (a message with a wrong key gets no reply).
class Answer {
 public:
  Answer(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    // The last owner may be a task of another thread.
    post([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void send(const std::string& text) {
    if (std::exchange(sent_, true)) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

// A page: one WebKit view and what the channel needs to answer it. Main thread
// only, apart from the shared pointer itself.
struct PageState : std::enable_shared_from_this<PageState> {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<WindowState> window;
  std::weak_ptr<Webview> host;
  std::string label;
  bool own = false;
  bool panel = false;  // a panel view: a context of its own, no channel
  Geometry bounds;
  WebKitUserContentManager* manager = nullptr;
  WebKitWebView* view = nullptr;                    // our own reference
  std::uint64_t document = 0;                       // the committed loads so far: a channel is its opener's
  bool own_document = false;                        // the current document is one of the application's own pages
  struct Opener {
    std::uint64_t document = 0;  // the load that showed it
    std::string token;           // its page script's document token
  };
  std::map<std::uint32_t, Opener> channels;         // the channels opened, with the document that opened each
  NavigationFilter navigation_filter;               // none: every navigation goes ahead
  bool closed = false;

  channel::Outbox outbox;   // what goes to the current document
  bool overflowed = false;  // records were dropped, and said so, since the page last took one

  void evaluate(const std::string& script, const char* world = nullptr) {
    if (closed) return;
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), world, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Answers a message of the page, after the records sent before it. Main thread only.
  void answer(const std::shared_ptr<Answer>& answer, std::string text) {
    outbox.answer([answer](const std::string& text) { answer->send(text); }, std::move(text));
  }

  void send_record(support::json::Json record, std::string token) {
    if (outbox.record(std::move(record), std::move(token))) {
      overflowed = false;
    } else if (!std::exchange(overflowed, true)) {
      support::log::warn(kLogTarget, "the page takes no more events", {{"webview", label}});
    }
  }

  // An event goes only to a document of the application's own pages, and a
  // channel's record only to the document that opened the channel: the page
  // may have left since the host accepted them. Main thread only.
  void event(const Event& event) {
    if (own_document && !closed) send_record(channel::event_record(event), {});
  }
  void channel_message(std::uint32_t channel, const support::json::Json& message) {
    const auto opened = channels.find(channel);
    if (opened != channels.end() && opened->second.document == document && !closed)
      send_record(channel::channel_record(channel, message), opened->second.token);
  }

  // A new document: what waited for the last one is dropped, its held answers
  // go (to their own document, as always).
  void document_changed() {
    ++document;
    channels.clear();  // they end with the document that opened them
    outbox.reset();
  }

  void received(std::string_view text, const std::shared_ptr<Answer>& answer);
  void close();
};

struct WindowState {
  std::shared_ptr<Shared> shared;
  std::weak_ptr<Window> host;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;  // the own web view as its main child, children above it
  bool covered = false;          // fully obscured by other windows
  bool closed = false;
  bool rgba = false;             // made with a visual that has an alpha channel
  WindowMaterial material = WindowMaterial::none;

  bool minimized() const {
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  void close() {
    if (closed || !window) return;
    closed = true;
    g_signal_handlers_disconnect_by_data(window, this);
    g_signal_handlers_disconnect_by_data(overlay, this);
    gtk_widget_destroy(window);
    window = nullptr;
    overlay = nullptr;
  }
};

void PageState::received(std::string_view text, const std::shared_ptr<Answer>& answer) {
  auto webview = host.lock();
  auto app = webview ? webview->app() : nullptr;
  if (closed || !app) return;
  auto message = channel::parse(text);
  if (!message) {
    support::log::warn(kLogTarget, "unreadable page message", {{"webview", label}, {"error", message.error()}});
    return;
  }
  if (auto* call = std::get_if<channel::Invoke>(&*message)) {
    auto deliver = [weak = weak_from_this(), shared = shared, answer](bool ok, Reply::Wire value) {
      shared->on_main([weak, answer, text = channel::reply_text(ok, value)]() mutable {
        if (auto self = weak.lock()) {
          self->answer(answer, std::move(text));
        } else {
          answer->send(text);
        }
      });
    };
    app->invoke(std::move(webview), std::move(call->command), std::move(call->payload), call->key.expose(),
                std::move(deliver));
  } else if (auto* emit = std::get_if<channel::Emit>(&*message)) {
    app->page_emit(*webview, emit->event, emit->payload, emit->key.expose());
    this->answer(answer, "null");
  } else if (auto* open = std::get_if<channel::OpenChannel>(&*message)) {
    if (const auto number = app->page_open_channel(*webview, open->key.expose())) {
      channels[*number] = {document, open->document};
      this->answer(answer, channel::channel_opened_text(*number));
    } else {
      this->answer(answer, "null");
    }
  } else if (auto* asked = std::get_if<channel::Pull>(&*message)) {
    // Refused, the page script stops asking.
    if (!own_document || !App::invocation_key().equals(asked->key.expose())) {
      answer->send("null");
      return;
    }
    outbox.pull([answer](const std::string& text) { answer->send(text); }, asked->document);
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) return TRUE;
  gchar* text = jsc_value_to_string(value);
  static_cast<PageState*>(data)->received(text ? std::string_view(text) : std::string_view(), answer);
  g_free(text);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* page = static_cast<PageState*>(data);
  page->document_changed();
  page->own_document = false;
  const gchar* uri = webkit_web_view_get_uri(view);
  auto webview = page->host.lock();
  auto app = webview ? webview->app() : nullptr;
  if (!app || !uri) return;
  page->own_document = !page->panel && app->is_own_page(uri);
  // The page the host asked for commits at the address it asked for; any other
  // address is a page that left by itself.
  if (webview->url() != uri) webview->page_navigated(uri);
}

// WebKit asks before every navigation and new window: the web view's filter decides.
gboolean on_navigation_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer data) {
  auto* page = static_cast<PageState*>(data);
  if (!page->navigation_filter || type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && page->navigation_filter(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  auto* page = static_cast<PageState*>(g_object_get_data(G_OBJECT(widget), kPageKey));
  if (!page) return FALSE;
  *allocation = GdkRectangle{page->bounds.x, page->bounds.y, page->bounds.width, page->bounds.height};
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The host decides: close-requested listeners may keep the window open.
  auto* state = static_cast<WindowState*>(data);
  if (auto window = state->host.lock()) {
    if (auto app = window->app()) app->post_to_main([window] { window->close(); });
  }
  return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  if (auto window = static_cast<WindowState*>(data)->host.lock()) {
    window->moved(Geometry{event->x, event->y, event->width, event->height});
  }
  return FALSE;
}

gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  static_cast<WindowState*>(data)->covered = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  return FALSE;
}

// The page's web process ended (a crash, its memory limit): the view stays
// empty until it is reloaded, which the watchdog of a main window does.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  const auto* page = static_cast<PageState*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  support::log::warn(kLogTarget, "the page's web process ended", {{"webview", page->label}, {"reason", why}});
}

// The sidebar colours, as translucent as a sidebar over the desktop.
constexpr GdkRGBA kSidebarLight{0.93, 0.93, 0.95, 0.78};
constexpr GdkRGBA kSidebarDark{0.16, 0.16, 0.19, 0.78};
constexpr GdkRGBA kClearPage{0.0, 0.0, 0.0, 0.0};
constexpr GdkRGBA kOpaquePage{1.0, 1.0, 1.0, 1.0};

// Paints the window's material under its children; the window paints no theme
// background meanwhile (it is app-paintable).
gboolean on_draw(GtkWidget*, cairo_t* cairo, gpointer data) {
  const auto* state = static_cast<WindowState*>(data);
  if (state->material == WindowMaterial::none) return FALSE;
  const GdkRGBA& colour = state->material == WindowMaterial::sidebar_dark ? kSidebarDark : kSidebarLight;
  cairo_save(cairo);
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  gdk_cairo_set_source_rgba(cairo, &colour);
  cairo_paint(cairo);
  cairo_restore(cairo);
  return FALSE;
}

// The own web view's background: clear over a material, else the page's white.
void paint_page_background(WindowState& state) {
  if (!state.overlay) return;
  GtkWidget* own = gtk_bin_get_child(GTK_BIN(state.overlay));
  if (!own || !WEBKIT_IS_WEB_VIEW(own)) return;
  const GdkRGBA& background = state.material == WindowMaterial::none ? kOpaquePage : kClearPage;
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(own), &background);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto window = static_cast<WindowState*>(data)->host.lock()) window->focused_on_screen();
  return FALSE;
}

void PageState::close() {
  if (closed) return;
  closed = true;
  outbox.reset();
  if (!view) return;
  g_signal_handlers_disconnect_by_data(manager, this);
  g_signal_handlers_disconnect_by_data(view, this);
  if (panel) {
    detach_panel(view);
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        manager, std::string(kPanelPrivateChannel).c_str(), kPanelWorld);
  } else {
    webkit_user_content_manager_unregister_script_message_handler(manager, std::string(channel::handler_name).c_str());
  }
  g_object_set_data(G_OBJECT(view), kPageKey, nullptr);
  if (!own && window && !window->closed) gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  g_object_unref(manager);
  view = nullptr;
  manager = nullptr;
}

void place_view(PageState& page, const WebviewOptions& options) {
  auto& window = *page.window;
  g_object_ref_sink(page.view);
  g_object_set_data(G_OBJECT(page.view), kPageKey, &page);
  g_signal_connect(page.view, "load-changed", G_CALLBACK(on_load_changed), &page);
  g_signal_connect(page.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &page);
  if (page.own) {
    gtk_container_add(GTK_CONTAINER(window.overlay), GTK_WIDGET(page.view));
    if (window.material != WindowMaterial::none) paint_page_background(window);
  } else {
    gtk_overlay_add_overlay(GTK_OVERLAY(window.overlay), GTK_WIDGET(page.view));
  }
  gtk_widget_show(GTK_WIDGET(page.view));
  if (!options.url.empty()) webkit_web_view_load_uri(page.view, options.url.c_str());
}

// A panel view: its own context (none of the registered schemes), no channel
// script or handler, the panel's script in every frame at document start, in
// the page's world and in the private one, whose message handler exists in
// that world alone (panel.cpp connects it).
void create_panel_page(PageState& page, const WebviewOptions& options) {
  page.panel = true;
  page.manager = webkit_user_content_manager_new();
  std::vector<std::string> scripts = options.page_start_scripts;
  if (!options.panel->init_script.empty()) scripts.insert(scripts.begin(), options.panel->init_script);
  auto add = [&](const std::string& source, const char* world) {
    // A null world is the page's own.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(page.manager, script);
    webkit_user_script_unref(script);
  };
  for (const auto& source : scripts) add(source, nullptr);
  if (!options.panel->init_script.empty()) add(options.panel->init_script, kPanelWorld);
  webkit_user_content_manager_register_script_message_handler_in_world(
      page.manager, std::string(kPanelPrivateChannel).c_str(), kPanelWorld);
  WebKitSettings* settings = panel_settings();
  page.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                           panel_context(*page.shared, options.panel->data_dir),
                                           "user-content-manager", page.manager, "settings", settings, nullptr));
  g_object_unref(settings);
  attach_panel(page.view, options.panel);
  place_view(page, options);
}

void create_page(PageState& page, const WebviewOptions& options, const std::shared_ptr<const OwnPages>& own_pages) {
  auto& window = *page.window;
  if (window.closed) {
    page.closed = true;
    return;
  }
  if (options.panel) {
    create_panel_page(page, options);
    return;
  }
  page.manager = webkit_user_content_manager_new();
  const std::string handler(channel::handler_name);
  g_signal_connect(page.manager, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), &page);
  webkit_user_content_manager_register_script_message_handler_with_reply(page.manager, handler.c_str(), nullptr);
  // `only` (URL patterns) limits a script to the documents it matches; empty: every document.
  auto add_script = [&](const std::string& source, const std::vector<std::string>& only = {}) {
    std::vector<const gchar*> allow;
    for (const auto& pattern : only) allow.push_back(pattern.c_str());
    allow.push_back(nullptr);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      only.empty() ? nullptr : allow.data(), nullptr);
    webkit_user_content_manager_add_script(page.manager, script);
    webkit_user_script_unref(script);
  };
  // The key goes only into documents of the application's own origins: WebKit
  // matches each new document's address against the patterns (scheme and host),
  // and the script itself checks the whole origin, port included.
  if (!own_pages) {
    add_script(channel::page_script(App::invocation_key()));
  } else if (!own_pages->origins.empty()) {
    add_script(channel::page_script(App::invocation_key(), own_pages->origins),
               channel::url_patterns(own_pages->origins));
  }
  for (const auto& script : options.page_start_scripts) add_script(script);

  // Without a GPU the application's windows draw their pages without the
  // accelerated compositor, whose GL would be Mesa's software rasteriser
  // (gpu_render_node). Panel views show other sites and keep WebKit's default.
  WebKitSettings* settings = webkit_settings_new();
  if (!gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // An ephemeral view keeps its site data in memory only, on the context of such views.
  page.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", page.shared->context_for(options.ephemeral), "user-content-manager",
      page.manager, "settings", settings, "is-ephemeral", options.ephemeral ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  page.navigation_filter = options.navigation_filter;
  g_signal_connect(page.view, "decide-policy", G_CALLBACK(on_navigation_policy), &page);
  place_view(page, options);
}

class Page final : public BackendWebview {
 public:
  explicit Page(std::shared_ptr<PageState> state) : state_(std::move(state)) {}
  ~Page() override {
    state_->shared->on_main([state = state_] { state->close(); });
  }

  void navigate(const std::string& url) override {
    on_view([url](WebKitWebView* view) { webkit_web_view_load_uri(view, url.c_str()); });
  }
  void reload() override {
    on_view([](WebKitWebView* view) { webkit_web_view_reload(view); });
  }
  void eval(const std::string& script) override {
    state_->shared->on_main([state = state_, script] { state->evaluate(script); });
  }
  void eval_private(const std::string& script) override {
    state_->shared->on_main([state = state_, script] {
      if (state->panel) state->evaluate(script, kPanelWorld);
    });
  }
  void deliver_event(const Event& event) override {
    state_->shared->on_main([state = state_, event] { state->event(event); });
  }
  void deliver_channel_message(std::uint32_t channel, const support::json::Json& message) override {
    state_->shared->on_main([state = state_, channel, message] { state->channel_message(channel, message); });
  }
  void set_bounds(Geometry bounds) override {
    state_->shared->on_main([state = state_, bounds] {
      state->bounds = bounds;
      if (!state->closed && !state->own && !state->window->closed) gtk_widget_queue_resize(state->window->overlay);
    });
  }
  void set_visible(bool visible) override {
    on_view([visible](WebKitWebView* view) { gtk_widget_set_visible(GTK_WIDGET(view), visible); });
  }
  void evaluate(const std::string& script, std::function<void(support::Result<std::string>)> done) override {
    state_->shared->on_main([state = state_, script, done = std::move(done)]() mutable {
      if (state->closed || !state->view) {
        done(support::fail("the web view is closed"));
        return;
      }
      run_script(state->view, script, std::move(done));
    });
  }
  void set_zoom(double zoom) override {
    on_view([zoom](WebKitWebView* view) { webkit_web_view_set_zoom_level(view, zoom); });
  }
  std::optional<std::string> committed_url() const override {
    const auto& state = *state_;
    if (!state.shared->on_main_thread() || state.closed || !state.view) return std::nullopt;
    const gchar* uri = webkit_web_view_get_uri(state.view);
    if (uri == nullptr || *uri == '\0') return std::nullopt;
    return std::string(uri);
  }
  bool on_screen() const override {
    const auto& state = *state_;
    if (!state.shared->on_main_thread() || state.closed || !state.view || state.window->closed) return false;
    if (!gtk_widget_get_mapped(GTK_WIDGET(state.view)) || !gtk_widget_get_mapped(state.window->window)) return false;
    return !state.window->minimized() && !state.window->covered;
  }
  void close() override {
    state_->shared->on_main([state = state_] { state->close(); });
  }

  WebKitWebView* view() const { return state_->closed ? nullptr : state_->view; }

 private:
  void on_view(std::function<void(WebKitWebView*)> job) {
    state_->shared->on_main([state = state_, job = std::move(job)] {
      if (!state->closed && state->view) job(state->view);
    });
  }
  std::shared_ptr<PageState> state_;
};

class WindowImpl final : public BackendWindow {
 public:
  explicit WindowImpl(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
  ~WindowImpl() override {
    state_->shared->on_main([state = state_] { state->close(); });
  }

  void set_title(const std::string& title) override {
    on_window([title](GtkWindow* window) { gtk_window_set_title(window, title.c_str()); });
  }
  support::Status set_visible(bool visible) override {
    return request([visible](GtkWindow* window) {
      if (visible) {
        gtk_widget_show(GTK_WIDGET(window));
      } else {
        gtk_widget_hide(GTK_WIDGET(window));
      }
    });
  }
  void focus() override {
    on_window([](GtkWindow* window) { gtk_window_present(window); });
  }
  void show_inactive() override {
    on_window([](GtkWindow* window) {
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_widget_show(GTK_WIDGET(window));
    });
  }
  void unminimize() override {
    on_window([](GtkWindow* window) { gtk_window_deiconify(window); });
  }
  // The window manager's move with the first button from the pointer's place.
  // Main thread only, on a mapped window.
  bool begin_move_drag() override {
    if (!state_->shared->on_main_thread() || state_->closed || !state_->window) return false;
    if (!gtk_widget_get_window(state_->window)) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(state_->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(state_->window), 1, x, y, gtk_get_current_event_time());
    return true;
  }
  // The display under the window (its top-left corner before it is realised),
  // in device pixels. Main thread only: elsewhere none.
  std::optional<Monitor> monitor() const override {
    if (!state_->shared->on_main_thread() || state_->closed || !state_->window) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(state_->window);
    GdkWindow* gdk = gtk_widget_get_window(state_->window);
    GdkMonitor* found = nullptr;
    if (gdk) {
      found = gdk_display_get_monitor_at_window(display, gdk);
    } else {
      gint x = 0;
      gint y = 0;
      gtk_window_get_position(GTK_WINDOW(state_->window), &x, &y);
      found = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!found) return std::nullopt;
    GdkRectangle frame{};
    gdk_monitor_get_geometry(found, &frame);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(found));
    return Monitor{Geometry{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale},
                   double(scale)};
  }
  support::Status set_geometry(Geometry geometry) override {
    return request([geometry](GtkWindow* window) {
      gtk_window_move(window, geometry.x, geometry.y);
      gtk_window_resize(window, std::max(1, geometry.width), std::max(1, geometry.height));
    });
  }
  bool minimized() const override { return state_->shared->on_main_thread() && !state_->closed && state_->minimized(); }
  // GDK's coordinates are logical: the frame's corner times the scale factor.
  std::optional<support::Result<double>> scale_factor() const override {
    if (!state_->shared->on_main_thread()) return support::Result<double>(support::fail("not on the main thread"));
    if (state_->closed || !state_->window) return support::Result<double>(support::fail("the window is closed"));
    return support::Result<double>(static_cast<double>(gtk_widget_get_scale_factor(state_->window)));
  }
  std::optional<support::Result<std::pair<int, int>>> outer_position() const override {
    using Position = support::Result<std::pair<int, int>>;
    if (!state_->shared->on_main_thread()) return Position(support::fail("not on the main thread"));
    GdkWindow* gdk = state_->closed || !state_->window ? nullptr : gtk_widget_get_window(state_->window);
    if (!gdk) return Position(support::fail("the window is not shown"));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(state_->window);
    return Position(std::pair{frame.x * scale, frame.y * scale});
  }
  // The X window id once the window is realised on an X11 display; 0 off the
  // main thread, before that, and on any other display.
  std::uint64_t number() const override {
    if (!state_->shared->on_main_thread() || state_->closed || !state_->window) return 0;
    return x11_window_number(state_->window);
  }
  bool rgba_visual() const override {
    return state_->shared->on_main_thread() && !state_->closed && state_->window && state_->rgba;
  }
  support::Status set_material(WindowMaterial material) override {
    if (!state_->shared->on_main_thread()) return support::fail("not on the main thread");
    if (state_->closed || !state_->window) return support::fail("the window is closed");
    state_->material = material;
    gtk_widget_set_app_paintable(state_->window, material == WindowMaterial::none ? FALSE : TRUE);
    paint_page_background(*state_);
    gtk_widget_queue_draw(state_->window);
    return support::ok();
  }
  WindowMaterial material() const override {
    if (!state_->shared->on_main_thread() || state_->closed || !state_->window) return WindowMaterial::none;
    return state_->material;
  }
  std::unique_ptr<BackendWebview> add_webview(const WebviewSpec& spec) override {
    auto page = std::make_shared<PageState>();
    page->shared = state_->shared;
    page->window = state_;
    page->host = spec.host;
    page->label = spec.options.label;
    page->own = spec.own;
    page->bounds = spec.options.bounds;
    state_->shared->on_main(
        [page, options = spec.options, own_pages = spec.own_pages] { create_page(*page, options, own_pages); });
    return std::make_unique<Page>(std::move(page));
  }
  void close() override {
    state_->shared->on_main([state = state_] { state->close(); });
  }
  const WindowState* state() const { return state_.get(); }

 private:
  void on_window(std::function<void(GtkWindow*)> job) {
    state_->shared->on_main([state = state_, job = std::move(job)] {
      if (!state->closed && state->window) job(GTK_WINDOW(state->window));
    });
  }
  // The same, saying what GTK can tell: on the main thread the request is
  // carried out at once, and refused when the window is gone (destroyed, or
  // not made); from another thread it is posted, and nothing can be told yet.
  support::Status request(std::function<void(GtkWindow*)> job) {
    if (!state_->shared->on_main_thread()) {
      on_window(std::move(job));
      return support::ok();
    }
    if (state_->closed || !state_->window) return support::fail("the window is gone");
    job(GTK_WINDOW(state_->window));
    return support::ok();
  }
  std::shared_ptr<WindowState> state_;
};

void create_window(WindowState& state, const WindowOptions& options) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  // Window-manager hints go on before the window is first mapped: they travel
  // as its initial state (_NET_WM_STATE), read when it is mapped.
  if (options.rgba_visual) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
      state.rgba = true;
    }
  }
  if (!options.decorations) gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  if (options.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  if (options.all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  if (options.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  }
  if (!options.focus_on_show) {
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, options.geometry.width),
                              std::max(1, options.geometry.height));
  if (options.geometry.x == 0 && options.geometry.y == 0) {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  } else {
    gtk_window_move(GTK_WINDOW(window), options.geometry.x, options.geometry.y);
  }
  state.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), state.overlay);
  gtk_widget_show(state.overlay);
  g_signal_connect(state.overlay, "get-child-position", G_CALLBACK(on_child_position), &state);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &state);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &state);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), &state);
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(on_visibility), &state);
  if (options.visible) {
    if (options.focused && options.focus_on_show) {
      gtk_window_present(GTK_WINDOW(window));
    } else {
      gtk_widget_show(window);
    }
  }
}

PageState* page_of(WebKitWebView* view) {
  return view ? static_cast<PageState*>(g_object_get_data(G_OBJECT(view), kPageKey)) : nullptr;
}

}  // namespace

bool gpu_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

std::unique_ptr<BackendWindow> make_window(const std::shared_ptr<Shared>& shared, const WindowSpec& spec) {
  auto state = std::make_shared<WindowState>();
  state->shared = shared;
  state->host = spec.host;
  shared->on_main([state, options = spec.options] { create_window(*state, options); });
  return std::make_unique<WindowImpl>(std::move(state));
}

std::optional<WindowParts> window_parts(BackendWindow* window) {
  auto* impl = dynamic_cast<WindowImpl*>(window);
  const auto* state = impl ? impl->state() : nullptr;
  if (!state || state->closed || !state->window || !state->overlay) return std::nullopt;
  return WindowParts{state->window, state->overlay, state->host};
}

WebKitWebView* page_view(BackendWebview* page) {
  auto* impl = dynamic_cast<Page*>(page);
  return impl ? impl->view() : nullptr;
}

WebKitWebView* view_of(const Webview& webview) {
  auto* page = dynamic_cast<const Page*>(&webview.backend());
  return page ? page->view() : nullptr;
}

std::shared_ptr<Webview> host_of(WebKitWebView* view) {
  auto* page = page_of(view);
  return page ? page->host.lock() : nullptr;
}

}  // namespace host::webkitgtk
