// Panel views of the WebKitGTK backend: web contexts of their own (no
// registered scheme, no command channel), one per data folder plus one in
// memory only, and the signals that reach host::PanelEvents.
#include <map>

#include <libsoup/soup.h>

#include "host/webkitgtk/gtk.hpp"

namespace host::webkitgtk {

namespace {

// Object-data key that ties a view to its PanelHooks. Views without an entry, such as one already
// detached, make hooks_of return null, and the handlers below then do nothing.
constexpr const char* kPanelKey = "orvella-panel";

struct PanelHooks {
  std::shared_ptr<const PanelView> panel;
  bool failed = false;  // the download of this view that is under way failed
};

PanelHooks* hooks_of(WebKitWebView* view) {
  return view ? static_cast<PanelHooks*>(g_object_get_data(G_OBJECT(view), kPanelKey)) : nullptr;
}

std::optional<std::string> path_of(const gchar* uri) {
  if (uri == nullptr) return std::nullopt;
  gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::string out = path;
  g_free(path);
  return out;
}

std::string request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

constexpr const char* kDownloadPanelKey = "orvella-download-panel";

// The panel a download came from, kept on the download itself: its end is
// reported (and its files put away) even when the panel closed meanwhile.
const PanelView* panel_of(WebKitDownload* download) {
  // The stored value is a heap-allocated shared_ptr, not a bare PanelView pointer, so the download
  // holds a share of its own. The raw pointer returned here is good for as long as the download
  // keeps that data.
  auto* kept = static_cast<std::shared_ptr<const PanelView>*>(g_object_get_data(G_OBJECT(download), kDownloadPanelKey));
  return kept ? kept->get() : nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  const auto* panel = panel_of(download);
  const auto url = request_uri(download);
  // No panel, no callback and a callback that answers nullopt all count as a refusal, so nothing
  // is written without a path from the panel's owner.
  auto path = panel && panel->events.download_started ? panel->events.download_started(url) : std::nullopt;
  if (!path) {
    // Set before the cancel because a cancelled download still emits "failed" and "finished";
    // on_download_finished reads this mark and stays silent.
    g_object_set_data(G_OBJECT(download), "orvella-cancelled", GINT_TO_POINTER(1));
    webkit_download_cancel(download);
    return TRUE;
  }
  // The destination lies in a new folder that only this user can enter, where
  // the engine's intermediate file beside it is as safe as the file itself;
  // nothing is there to replace.
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  // Only leaves a mark. WebKit emits "finished" after "failed" as well, so the outcome is reported
  // once, from on_download_finished, with this mark deciding between success and failure.
  g_object_set_data(G_OBJECT(download), "orvella-failed", GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), "orvella-cancelled")) return;  // reported when it was refused
  const auto* panel = panel_of(download);
  if (!panel || !panel->events.download_finished) return;
  const bool failed = g_object_get_data(G_OBJECT(download), "orvella-failed") != nullptr;
  // The destination is turned back from a URI into a path; if that is not possible the callback
  // gets nullopt instead of a path, with the success flag still set from the failure mark.
  panel->events.download_finished(request_uri(download), path_of(webkit_download_get_destination(download)), !failed);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The signal belongs to the context, not to a view, so the panel is found through the view that
  // caused the download. A download with no view, or whose view has no hooks, gets none of the
  // handlers below.
  auto* hooks = hooks_of(webkit_download_get_web_view(download));
  if (!hooks) return;
  // Copies the shared_ptr onto the heap and lets the download delete it through the destroy
  // function. This must come before the handlers are connected, since they find their panel
  // through this entry.
  g_object_set_data_full(G_OBJECT(download), kDownloadPanelKey, new std::shared_ptr<const PanelView>(hooks->panel),
                         [](gpointer data) { delete static_cast<std::shared_ptr<const PanelView>*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  auto* hooks = hooks_of(view);
  if (!hooks || !hooks->panel->events.title_changed) return;
  // A page without a title gives a null pointer, which is passed on as an empty text.
  const gchar* title = webkit_web_view_get_title(view);
  hooks->panel->events.title_changed(title ? title : "");
}

// A text from the private world's handler, which no page script can reach.
void on_private_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // The signal is emitted by the content manager, so the view arrives as user data, as
  // attach_panel passed it. Its hooks are looked up again for each message.
  auto* hooks = hooks_of(static_cast<WebKitWebView*>(data));
  if (!hooks || !hooks->panel->events.private_message) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Values of other types are dropped, not converted: a posted number 5 does not arrive as "5".
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  hooks->panel->events.private_message(text ? text : "");
  g_free(text);
}

// An answer the site sends as an attachment is a download, whatever its type.
bool is_attachment(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  char* disposition = nullptr;
  // The header parser splits off the parameters, so "Attachment; filename=a.pdf" yields
  // "Attachment", which the comparison below accepts whatever its letter case. When parsing fails
  // there is nothing to free.
  if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  const bool attachment = disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  auto* hooks = hooks_of(view);
  if (!hooks) return FALSE;
  // Responses are handled first because the cast to a navigation decision further down is valid
  // only for the two other decision types.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response) || is_attachment(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // FALSE leaves the decision to WebKit's default handler, which goes on showing the response.
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The address is handed to the owner, and the request itself is then ignored, with or without
    // a callback, so the panel page stays where it is.
    if (hooks->panel->events.new_window) hooks->panel->events.new_window(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Without a navigation callback each navigation is allowed; with one, only its false blocks. A
  // missing address reaches it as an empty text.
  if (hooks->panel->events.navigation && !hooks->panel->events.navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

// No window is ever made for a panel page.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Camera, microphone, location and every other request: no prompt exists.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_panel_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  auto* hooks = hooks_of(view);
  if (!hooks || !hooks->panel->events.load_changed) return;
  // The started and redirected stages are not reported. The callback's first argument is false for
  // a commit and true for the end of the load.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  hooks->panel->events.load_changed(event == WEBKIT_LOAD_FINISHED, uri ? uri : "");
}

}  // namespace

WebKitWebContext* panel_context(Shared& shared, const std::filesystem::path& data_dir) {
  // A reference into the map, so the assignments below also fill the cache. Later calls for the
  // same folder return the same context, and its download handler is connected only once. The
  // in-memory context is cached under the empty path.
  auto& context = shared.panel_contexts[data_dir.string()];
  if (context) return context;
  if (data_dir.empty()) {
    context = webkit_web_context_new_ephemeral();
  } else {
    const auto data = data_dir.string();
    const auto cache = (data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, so the one from its creation is given up
    // here.
    g_object_unref(manager);
  }
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  return context;
}

WebKitSettings* panel_settings() {
  // Each call makes a new settings object, and its reference passes to the caller.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  return settings;
}

void attach_panel(WebKitWebView* view, std::shared_ptr<const PanelView> panel) {
  // The view owns the hooks: they are deleted when the entry is replaced or cleared, or when the
  // view is finalized. They are stored before any signal is connected, so no handler runs without
  // them.
  g_object_set_data_full(G_OBJECT(view), kPanelKey, new PanelHooks{std::move(panel)},
                         [](gpointer data) { delete static_cast<PanelHooks*>(data); });
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_panel_load), nullptr);
  // The channel name is the signal's detail, so messages posted to other handlers do not arrive
  // here. The view is passed as data because the emitter is the content manager.
  g_signal_connect(webkit_web_view_get_user_content_manager(view),
                   ("script-message-received::" + std::string(kPanelPrivateChannel)).c_str(),
                   G_CALLBACK(on_private_message), view);
}

void detach_panel(WebKitWebView* view) {
  // Disconnecting matches the function and its data together, so each call must repeat what
  // attach_panel passed: null for the view's own signals, the view for the message handler. A
  // signal added there needs its line here.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_title), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_decide_policy), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_create), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_permission), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_panel_load), nullptr);
  g_signal_handlers_disconnect_by_func(webkit_web_view_get_user_content_manager(view),
                                       reinterpret_cast<gpointer>(on_private_message), view);
  // Clearing the entry runs its destroy function and deletes the hooks. The PanelView may live on,
  // since downloads under way hold shares of it.
  g_object_set_data(G_OBJECT(view), kPanelKey, nullptr);
}

}  // namespace host::webkitgtk
