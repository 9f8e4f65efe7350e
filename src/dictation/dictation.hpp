// The dictation service: its twelve commands carry the page's requests to the
// dictation engine, one typed call each (`call`), always on the main thread;
// `setup` and `shutdown` give the engine its life in the process.
//
// A call comes from the main window's own page (the rows' computer_access
// rule), runs on the main thread through `App::run_on_main`, checks the main
// window again, sets the engine up when it is not (dictation_native's
// `setup`: the folder "dictation" under the private storage root once a
// profile is open, else under the application data folder) and sends the request through the four C
// functions of dictation_interface.hpp; the answer is read as the command's
// record. The engine notifies the page through "orvella:dictation-changed"
// (dictation_native). The texts a page can get from this layer are the
// constants below. Nothing of the service or the engine touches GTK.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/dictation/dictation_records.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace dictation {

inline constexpr std::string_view kServiceUnavailable = "The desktop dictation service is unavailable";
inline constexpr std::string_view kMainWindowClosed = "The main app window closed";
inline constexpr std::string_view kServiceClosed = "The desktop dictation service closed";
inline constexpr std::string_view kUnreadable = "The dictation response could not be read";
inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::dictation";

// The result type of an action without one: its "result" must be null.
struct Nothing {};

// One typed engine request from the calling web view its row admitted: on the
// main thread the main window checked, the engine set up, `request` sent and its
// result read as T (kUnreadable when it does not fit). T is DictationStatus,
// a list of DictationRecord, DictationAudio, bool or Nothing.
template <class T>
runtime::Task<support::Result<T>> call(host::App& app, std::shared_ptr<host::Webview> webview, Json request);

// Sets the engine up on the main thread (posted from elsewhere, not waited
// for); a failure is logged as "Native dictation setup failed".
void setup(host::App& app);
// Sends the engine "shutdown" on the main thread (posted from elsewhere).
void shutdown(host::App& app);

using WebviewRef = std::shared_ptr<host::Webview>;

runtime::Task<support::Result<DictationStatus>> dictation_activate(host::App& app, WebviewRef webview,
                                                                   std::optional<std::string> account);
runtime::Task<support::Status> dictation_prepare(host::App& app, WebviewRef webview, std::string account,
                                                 std::string token);
runtime::Task<support::Result<DictationStatus>> dictation_start(host::App& app, WebviewRef webview,
                                                                std::string account, std::string token);
runtime::Task<support::Status> dictation_stop(host::App& app, WebviewRef webview, std::string account,
                                              std::string token);
runtime::Task<support::Status> dictation_cancel(host::App& app, WebviewRef webview, std::string account,
                                                std::string token);
runtime::Task<support::Status> dictation_dismiss(host::App& app, WebviewRef webview, std::string account,
                                                 std::string token);
runtime::Task<support::Result<DictationStatus>> dictation_status(host::App& app, WebviewRef webview,
                                                                 std::string account);
runtime::Task<support::Status> dictation_request_permissions(host::App& app, WebviewRef webview, std::string account);
runtime::Task<support::Result<DictationStatus>> dictation_update(host::App& app, WebviewRef webview,
                                                                 std::string account, std::string revision,
                                                                 DictationPreferences preferences);
runtime::Task<support::Result<std::vector<DictationRecord>>> dictation_records(host::App& app, WebviewRef webview,
                                                                               std::string account);
runtime::Task<support::Result<DictationAudio>> dictation_audio(host::App& app, WebviewRef webview,
                                                               std::string account, std::string id);
runtime::Task<support::Status> dictation_remove(host::App& app, WebviewRef webview, std::string account,
                                                std::optional<std::string> id);

}  // namespace dictation
