/*
 * Runs the host's windows, URL schemes and dialogs on GTK and WebKitGTK. Backend methods work on a
 * Shared state, which holds the main loop, the web contexts and the registered schemes; jobs from
 * other threads reach the main thread through post. A page's scheme request is copied there,
 * answered on the blocking pool and finished back on the main thread. Backend::open has to come
 * first, and its thread becomes the main thread. The functions at the end drive and inspect real
 * pages and dialogs for tests.
 */
#include "host/webkitgtk/backend.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "host/app.hpp"
#include "host/webkitgtk/gtk.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace host::webkitgtk {

namespace {

// A request body that a page sends to a custom scheme is read up to this size.
constexpr gsize kMaxRequestBody = gsize{16} << 20;

// GTK is set up once per process, on the thread that becomes its main thread.
struct Gtk {
  bool ready = false;
  std::thread::id thread;
};

// Removing the source after one call makes the job run once; GLib then calls delete_job on the
// data.
gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Also called when the source is removed before it ran, so the job is freed either way.
void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// ---- URL schemes --------------------------------------------------------------

SchemeRequest scheme_request(WebKitURISchemeRequest* request, const std::string& label) {
  SchemeRequest out;
  out.url = webkit_uri_scheme_request_get_uri(request);
  // Without a method from WebKit, the default of SchemeRequest stays.
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
  out.webview_label = label;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          // Called per header value, so a name sent twice gives two entries in their original
          // order.
          static_cast<SchemeRequest*>(data)->headers.emplace_back(name, value);
        },
        &out);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // The buffer starts at the full limit and is then cut to what was read: a 10-byte body leaves
    // 10 bytes.
    std::string bytes(kMaxRequestBody, '\0');
    gsize read = 0;
    g_input_stream_read_all(body, bytes.data(), bytes.size(), &read, nullptr, nullptr);
    bytes.resize(read);
    out.body = std::move(bytes);
    // The getter hands over a reference to the stream, which is released here.
    g_object_unref(body);
  }
  return out;
}

void finish(WebKitURISchemeRequest* request, const support::Result<SchemeResponse>& answer) {
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // A copy of the body, because WebKit may still read the stream after `answer` has gone.
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status),
                                        soup_status_get_phrase(static_cast<guint>(answer->status)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) {
    // Header names compare without regard to case. The content type is set on the response itself
    // as well as in the headers.
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The references made here are dropped; WebKit holds its own for as long as it needs them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A page's request for a registered scheme: answered by App::fetch_scheme on the
// blocking pool, finished on the main thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  auto webview = host_of(webkit_uri_scheme_request_get_web_view(request));
  auto app = webview ? webview->app() : nullptr;
  if (!app) {
    finish(request, support::fail("the requesting web view has gone"));
    return;
  }
  // Everything the pool needs is copied out now, on the main thread, so fetch_scheme gets plain
  // data and no WebKit object.
  auto asked = scheme_request(request, webview->label());
  // Keeps the request alive after this handler returns; the job that finishes it releases the
  // reference.
  g_object_ref(request);
  runtime::spawn(
      [app, asked = std::move(asked), request]() mutable -> runtime::Task<void> {
        // Filled by the fetch or by the catch below, so an exception also reaches the page as a
        // failed request instead of leaving it unanswered.
        std::optional<support::Result<SchemeResponse>> answer;
        try {
          auto fetched = runtime::blocking([&] { return app->fetch_scheme(std::move(asked)); });
          answer.emplace(co_await std::move(fetched));
        } catch (const std::exception& e) {
          answer.emplace(support::fail(std::string(e.what())));
        }
        post([request, answer = std::move(*answer)] {
          finish(request, answer);
          g_object_unref(request);
        });
      },
      "webkitgtk scheme request");
}

// ---- dialogs ------------------------------------------------------------------

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<SaveDialogAnswer*>(data);
  std::optional<std::string> location;
  // Any other response, including the window being closed, leaves `location` empty, which means
  // cancelled.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
      location = uri;
      g_free(uri);
    }
  }
  (*answer)(std::move(location));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::info:
      // Info, like a value outside the enumeration, takes the return at the end.
      break;
  }
  return GTK_MESSAGE_INFO;
}

// GTK reads "_" in a button label as a mnemonic mark; a label is shown as written.
std::string button_label(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // A doubled mark is shown as one: "a_b" becomes "a__b" for GTK. button_text reverses this.
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<MessageDialogAnswer*>(data);
  // The callback is emptied before it is called, so a second response during the call finds
  // nothing to answer. Only OK gives true.
  if (*answer) std::exchange(*answer, nullptr)(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Answers `scheme` in `context` through App::fetch_scheme: secure (a page of
// the scheme is a secure context) and open to CORS (its module scripts load);
// cross-origin reads still need the answer's consent.
void add_scheme(WebKitWebContext* context, const std::string& scheme) {
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace

void post(std::function<void()> job) {
  // May be called from any thread. The heap copy belongs to GLib from here on, and the default
  // priority keeps the job from waiting behind idle work.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), delete_job);
}

// On the main thread the job has finished when this returns; from another thread it may not even
// have started. A caller on the main thread must therefore hold no lock that the job takes.
void Shared::on_main(std::function<void()> job) {
  if (on_main_thread()) {
    job();
  } else {
    post(std::move(job));
  }
}

support::Result<std::shared_ptr<Backend>> Backend::open(Options options) {
  // Runs on the first call only. Its result and thread hold for the whole process, so a failed
  // start is not tried again by a later open.
  static const Gtk gtk = [] { return Gtk{gtk_init_check(nullptr, nullptr) != FALSE, std::this_thread::get_id()}; }();
  if (!gtk.ready) {
    return support::fail(fmt::format("no display could be opened (DISPLAY=\"{}\", WAYLAND_DISPLAY=\"{}\")",
                                     environment("DISPLAY"), environment("WAYLAND_DISPLAY")));
  }
  if (gtk.thread != std::this_thread::get_id()) {
    return support::fail("the WebKitGTK backend must be opened on the thread that first opened it");
  }
  auto shared = std::make_shared<Shared>();
  shared->main_thread = std::this_thread::get_id();
  shared->context = webkit_web_context_new_ephemeral();
  shared->data_dir = std::move(options.data_dir);
  // Falls back to the member, since options.data_dir has already been moved from.
  shared->cache_dir = options.cache_dir.empty() ? shared->data_dir : std::move(options.cache_dir);
  // With no data folder both names point to one context, so context_for never builds a second.
  // Code that handles both has to check for this case.
  if (shared->data_dir.empty()) shared->kept_context = shared->context;
  return std::shared_ptr<Backend>(new Backend(std::move(shared)));
}

// A view of the kept store on a context in memory only would make WebKit start
// the network process of both stores at once: each store has a context of its own.
WebKitWebContext* Shared::context_for(bool ephemeral) {
  if (ephemeral) return context;
  // Built when the first view of the kept store asks for it, then reused.
  if (!kept_context) {
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                        cache_dir.c_str(), nullptr);
    kept_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Schemes registered before this context existed are added now; register_scheme adds later
    // ones directly.
    for (const auto& scheme : schemes) add_scheme(kept_context, scheme);
  }
  return kept_context;
}

// The overlay surface is made from the member, as the parameter has been moved from. Members
// initialise in declaration order, so shared_ must be declared before overlay_surface_.
Backend::Backend(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), overlay_surface_(make_overlay_surface(shared_)) {}

// Web views that outlive the backend keep their context alive with references of their own.
Backend::~Backend() {
  // When both pointers name the same context there is one reference to drop, not two.
  if (shared_->kept_context && shared_->kept_context != shared_->context) g_object_unref(shared_->kept_context);
  g_object_unref(shared_->context);
}

void Backend::run(std::function<void()> drain) {
  // Set before the loop turns, so a wake posted before run still finds its drain.
  shared_->drain = std::move(drain);
  shared_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(shared_->loop);
  g_main_loop_unref(shared_->loop);
  // With no loop, stop does nothing; with no drain, a late wake job only clears its flag.
  shared_->loop = nullptr;
  shared_->drain = nullptr;
}

void Backend::wake() {
  // Calls made while a job is pending are merged: three wakes before the loop gets to it give one
  // drain.
  if (shared_->wake_pending.exchange(true)) return;
  // Always through the loop, never at once: the caller may hold the host's locks.
  post([weak = std::weak_ptr<Shared>(shared_)] {
    // The job may still be queued when the backend has gone, and must not keep the shared state
    // alive.
    auto shared = weak.lock();
    if (!shared) return;
    // Cleared before draining, so a wake during the drain posts a new job. Cleared afterwards,
    // that wake would be lost.
    shared->wake_pending = false;
    if (shared->drain) shared->drain();
  });
}

void Backend::stop() {
  // Before run has made the loop this has no effect: the request is not remembered.
  if (shared_->loop) g_main_loop_quit(shared_->loop);
}

std::unique_ptr<BackendWindow> Backend::create_window(const WindowSpec& spec) { return make_window(shared_, spec); }

// The default icon reaches the windows made later; the windows open now are
// given it themselves (GTK passes a new default on only to windows that showed
// the old one).
support::Status Backend::set_default_icon(const WindowIcon& icon) {
  if (!shared_->on_main_thread()) return support::fail("the application's icon is set on the main thread only");
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Four bytes a pixel without padding: an icon of side 32 has rows of 128 bytes and needs 4096
  // bytes in all.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.side, icon.side, icon.side * 4);
  // The pixbuf keeps its own reference to the bytes, so this one can go whether or not it was
  // made.
  g_bytes_unref(bytes);
  if (!pixbuf) return support::fail("the application's icon could not be made");
  gtk_window_set_default_icon(pixbuf);
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at; at = at->next) gtk_window_set_icon(GTK_WINDOW(at->data), pixbuf);
  // Frees the list only; the windows in it belong to GTK.
  g_list_free(windows);
  g_object_unref(pixbuf);
  return support::ok();
}

void Backend::register_scheme(const std::string& scheme) {
  shared_->on_main([shared = shared_, scheme] {
    // A scheme already in the set ends here, so no context is given it twice.
    if (!shared->schemes.insert(scheme).second) return;
    add_scheme(shared->context, scheme);
    // If the kept context has not been built yet, the set above carries the scheme to context_for.
    if (shared->kept_context && shared->kept_context != shared->context) add_scheme(shared->kept_context, scheme);
  });
}

void Backend::present_save_dialog(const SaveDialogRequest& request, SaveDialogAnswer answer) {
  // The shared pointer lets the job move the answer out although its own captures are const. The
  // job runs once, so nobody looks at the emptied function again.
  auto held = std::make_shared<SaveDialogAnswer>(std::move(answer));
  shared_->on_main([request, held] {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    // GTK asks the user before an existing file is accepted, so a location that arrives has been
    // confirmed.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!request.proposed_name.empty()) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.proposed_name.c_str());
    }
    // The answer lives as long as the dialog; destroyed unanswered, it cancels.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_save_response), new SaveDialogAnswer(std::move(*held)),
        [](gpointer data, GClosure*) { delete static_cast<SaveDialogAnswer*>(data); }, GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

// The response handler is the one of the save dialog and casts its data to SaveDialogAnswer, so
// both answer types must remain the same type.
void Backend::present_folder_dialog(const FolderDialogRequest& request, FolderDialogAnswer answer) {
  auto held = std::make_shared<FolderDialogAnswer>(std::move(answer));
  shared_->on_main([request, held] {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // The same answer as the save dialog's: the chosen folder's URL, or none.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_save_response), new FolderDialogAnswer(std::move(*held)),
        [](gpointer data, GClosure*) { delete static_cast<FolderDialogAnswer*>(data); }, GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

void Backend::present_message_dialog(const MessageDialogRequest& request, MessageDialogAnswer answer) {
  shared_->on_main([request, answer = std::move(answer)]() mutable {
    // The message is passed as an argument to "%s", so a percent sign in it is shown and not read
    // as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(request.kind),
                                               GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    if (request.cancel_label) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), button_label(*request.cancel_label).c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), button_label(request.ok_label).c_str(), GTK_RESPONSE_OK);
    // Has to follow the buttons: GTK looks for the one with this response among those already
    // added.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Closed by the window's close button, the dialog answers "cancelled".
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_message_response), new MessageDialogAnswer(std::move(answer)),
        [](gpointer data, GClosure*) { delete static_cast<MessageDialogAnswer*>(data); }, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

// ---- what a test asks of a real page ----------------------------------------------

void run_script(WebKitWebView* view, const std::string& script,
                std::function<void(support::Result<std::string>)> done) {
  // The length is passed, so the script need not end at a zero byte. The callback goes to the heap
  // because the result arrives after this function has returned.
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the callback back, so it is freed on each way out.
        std::unique_ptr<std::function<void(support::Result<std::string>)>> done(
            static_cast<std::function<void(support::Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          (*done)(support::fail(std::move(text)));
          return;
        }
        // Objects and arrays come back as JSON, everything else as plain text: {a: 1} gives
        // {"a":1}, the number 42 gives 42, and a string has no quotes around it.
        gchar* text = (jsc_value_is_object(value) || jsc_value_is_array(value)) ? jsc_value_to_json(value, 0)
                                                                                : jsc_value_to_string(value);
        std::string out = text ? text : "";
        g_free(text);
        g_object_unref(value);
        (*done)(std::move(out));
      },
      new std::function<void(support::Result<std::string>)>(std::move(done)));
}

void evaluate(const Webview& webview, const std::string& script,
              std::function<void(support::Result<std::string>)> done) {
  WebKitWebView* view = view_of(webview);
  if (!view) {
    // Here `done` runs before evaluate returns; with a page it runs later, from the main loop.
    done(support::fail("the web view has no page of the WebKitGTK backend"));
    return;
  }
  run_script(view, script, std::move(done));
}

namespace {

// The shown top-level windows that `kind` admits.
std::vector<GtkWidget*> shown_toplevels(bool (*kind)(GtkWidget*)) {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    // The pointers are borrowed and hold no reference, so use them before control goes back to the
    // main loop.
    if (kind(widget) && gtk_widget_get_visible(widget)) out.push_back(widget);
  }
  g_list_free(all);
  return out;
}

std::vector<GtkWidget*> shown_message_dialogs() {
  return shown_toplevels([](GtkWidget* widget) -> bool { return GTK_IS_MESSAGE_DIALOG(widget); });
}

std::vector<GtkWidget*> shown_folder_choosers() {
  return shown_toplevels([](GtkWidget* widget) -> bool {
    // Save and folder dialogs are the same widget type; only the action tells them apart.
    return GTK_IS_FILE_CHOOSER_DIALOG(widget) &&
           gtk_file_chooser_get_action(GTK_FILE_CHOOSER(widget)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  });
}

// Gives the label as the host wrote it, or an empty string when the dialog has no such button.
std::string button_text(GtkWidget* dialog, gint response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  const gchar* label = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  if (!label) return {};
  std::string out;
  for (const char* c = label; *c; ++c) {
    // "a__b" gives "a_b", while a single mark stays as it is. Looking one character ahead is
    // within bounds, since the label ends with a zero.
    if (*c == '_' && c[1] == '_') ++c;  // a doubled mark is one "_"
    out.push_back(*c);
  }
  return out;
}

}  // namespace

std::vector<ShownDialog> message_dialogs() {
  std::vector<ShownDialog> out;
  for (GtkWidget* dialog : shown_message_dialogs()) {
    ShownDialog shown;
    if (const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog))) shown.title = title;
    gchar* text = nullptr;
    // g_object_get returns a copy of the text, which has to be freed.
    g_object_get(dialog, "text", &text, nullptr);
    shown.message = text ? text : "";
    g_free(text);
    // Cancel is listed before OK whatever the layout; a button the dialog lacks has an empty label
    // and is left out.
    for (const gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
      if (auto label = button_text(dialog, response); !label.empty()) shown.buttons.push_back(std::move(label));
    }
    out.push_back(std::move(shown));
  }
  return out;
}

std::vector<std::string> folder_choosers() {
  std::vector<std::string> out;
  for (GtkWidget* dialog : shown_folder_choosers()) {
    const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
    // A chooser without a title still gives an entry, so the result has one per shown dialog.
    out.emplace_back(title ? title : "");
  }
  return out;
}

// Answers the first shown chooser with this title, and no folder means cancel. True says that one
// was found; with a folder, the acceptance itself follows later from the main loop.
bool answer_folder_chooser(const std::string& title, const std::optional<std::filesystem::path>& folder) {
  for (GtkWidget* dialog : shown_folder_choosers()) {
    const gchar* shown = gtk_window_get_title(GTK_WINDOW(dialog));
    if (!shown || title != shown) continue;
    if (!folder) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return true;
    }
    // The chooser reads a folder it is sent to asynchronously: it is accepted
    // once it shows that folder (with nothing selected, the folder is the answer).
    g_signal_connect(dialog, "current-folder-changed", G_CALLBACK(+[](GtkFileChooser* chooser, gpointer) {
                       // The value 1 is only a mark that identifies this handler. Removing it
                       // first means a further folder change does not accept again.
                       g_signal_handlers_disconnect_by_data(chooser, GINT_TO_POINTER(1));
                       // The response destroys the dialog, so it waits until the chooser has
                       // finished emitting the current signal.
                       g_idle_add(
                           [](gpointer widget) {
                             gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
                             return G_SOURCE_REMOVE;
                           },
                           chooser);
                     }),
                     GINT_TO_POINTER(1));
    // Comes after the handler is connected, so the change cannot be missed.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str());
    return true;
  }
  return false;
}

bool click(const std::string& title, const std::string& button) {
  for (GtkWidget* dialog : shown_message_dialogs()) {
    const gchar* shown = gtk_window_get_title(GTK_WINDOW(dialog));
    if (!shown || title != shown) continue;
    for (const gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
      // Compared with the label as written, without GTK's doubled marks.
      if (button_text(dialog, response) != button) continue;
      // Goes through the button itself, so the dialog answers along the same path as for a user's
      // click.
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
      return true;
    }
  }
  return false;
}

void end_web_process(const Webview& webview) {
  // A web view without a page of this backend is left alone.
  if (WebKitWebView* view = view_of(webview)) webkit_web_view_terminate_web_process(view);
}

void snapshot(const Webview& webview, const std::filesystem::path& png, std::function<void(support::Status)> done) {
  WebKitWebView* view = view_of(webview);
  if (!view) {
    done(support::fail("the web view has no page of the WebKitGTK backend"));
    return;
  }
  // Carries the path and the callback to the completion, as the arguments may be gone by then.
  struct Request {
    std::filesystem::path png;
    std::function<void(support::Status)> done;
  };
  // Takes the visible part of the page only, not its full scrolled length.
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string text = error ? error->message : "no snapshot";
          if (error) g_error_free(error);
          request->done(support::fail(std::move(text)));
          return;
        }
        const auto written = cairo_surface_write_to_png(surface, request->png.c_str());
        // Released before the status is checked, so both outcomes free it; the status is a plain
        // value and outlives the surface.
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) {
          request->done(support::fail(
              fmt::format("could not write {}: {}", request->png.string(), cairo_status_to_string(written))));
          return;
        }
        request->done(support::ok());
      },
      new Request{png, std::move(done)});
}

}  // namespace host::webkitgtk
