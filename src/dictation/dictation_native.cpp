/*
 * Passes JSON requests to the dictation engine and carries its change notices back to the page in
 * the main window. `setup` sends the first request through `call`, then fills `APP`, then
 * registers `changed` and `authorized`, which find the application through `APP` and do nothing or
 * refuse while it is empty. The engine sits in one replaceable slot behind a mutex, and `call`
 * attaches the application to whichever engine it finds there before passing the request on.
 */
#include "src/dictation/dictation_native.hpp"

#include <cstring>
#include <string>

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/commands/caller.hpp"
#include "src/dictation/dictation_interface.hpp"
#include "src/guards/profile.hpp"
#include "support/utf8.hpp"

namespace dictation::native {

AppCell APP;

namespace {

using support::fail;

// Guards the pointer in `engine_slot`, not the engine's own work.
std::mutex engine_mutex;

// The engine of this executable through its typed entries.
class RealEngine final : public Engine {
 public:
  // Hands over a weak pointer, so the engine does not keep the application alive.
  void attach(host::App& app) override { dictation_engine::attach(app.weak_from_this()); }
  std::optional<Json> call(const Json& request) override { return Json(dictation_engine::call(request)); }
  void set_callback(std::function<void(const Json&)> changed) override {
    // Wrapping an empty function in the lambda below would yield a callback that looks set but
    // throws when called, so emptiness is passed on as null.
    if (!changed) {
      dictation_engine::set_callback(nullptr);
      return;
    }
    dictation_engine::set_callback(
        [changed = std::move(changed)](const dictation_engine::OrderedJson& notice) { changed(Json(notice)); });
  }
  void set_authorize(std::function<bool()> authorize) override {
    dictation_engine::set_authorize(std::move(authorize));
  }
};

std::shared_ptr<Engine>& engine_slot() {
  static std::shared_ptr<Engine> engine = real_engine();
  return engine;
}

// Returns a copy of the pointer: the lock is released before the engine runs, and a replaced
// engine lives until its running request ends.
std::shared_ptr<Engine> current_engine() {
  std::lock_guard lock(engine_mutex);
  return engine_slot();
}

// The first `limit` Unicode scalar values of `text`.
std::string first_characters(const std::string& text, std::size_t limit) {
  // Steps over whole sequences so that no character is split: "aéb" with a limit of 2 moves `at`
  // from 0 to 1 to 3 and keeps "aé". The `min` covers a cut-off last sequence that would step past
  // the end.
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) at += support::utf8::sequence_length(text, at);
  return text.substr(0, std::min(at, text.size()));
}

// The web view of the window labelled "main", when it shows the application's
// own page.
std::shared_ptr<host::Webview> trusted_main(host::App& app) {
  const auto window = app.window("main");
  const auto webview = window ? window->webview() : nullptr;
  if (!webview || !commands::admits(commands::computer_access, *webview)) return nullptr;
  return webview;
}

}  // namespace

std::shared_ptr<Engine> real_engine() { return std::make_shared<RealEngine>(); }

void use_engine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(engine_mutex);
  engine_slot() = std::move(engine);
}

bool AppCell::fill(const std::shared_ptr<host::App>& app) {
  std::lock_guard lock(mutex_);
  if (filled_.load(std::memory_order_relaxed)) return false;
  app_ = app;
  // Set after `app_`, with release order, so `filled()` can answer without the lock. It stays true
  // after the application is gone, which is why callers also check `get()` for null.
  filled_.store(true, std::memory_order_release);
  return true;
}

std::shared_ptr<host::App> AppCell::get() const {
  std::lock_guard lock(mutex_);
  return app_.lock();
}

void AppCell::clear_for_tests() {
  std::lock_guard lock(mutex_);
  app_.reset();
  filled_.store(false, std::memory_order_release);
}

support::Result<Json> call(host::App& app, Json request) {
  if (!app.on_main_thread()) return fail(std::string(kWrongThread));
  auto text = support::json::dump(request);
  if (!text) return fail(std::string(kInvalidRequest));
  if (text->size() > kMaxRequest) return fail(std::string(kRequestTooLarge));
  if (text->find('\0') != std::string::npos) return fail(std::string(kInvalidRequest));
  // The request's text served only its limits.
  std::string().swap(*text);
  const auto engine = current_engine();
  engine->attach(app);
  const auto reply = engine->call(request);
  if (!reply) return fail(std::string(kUnavailable));
  // The reply's bound holds for its JSON text, as the engine would write it.
  const auto reply_text = support::json::dump(*reply);
  if (!reply_text) return fail(std::string(kInvalidResponse));
  if (reply_text->size() > kMaxReply) return fail(std::string(kResponseTooLarge));
  const auto& envelope = *reply;
  if (envelope.is_object()) {
    const auto ok = envelope.find("ok");
    // Only a boolean true counts as success: {"ok":true} gives null, while {"ok":1} is treated as
    // a failure. Without an error string the general message is returned.
    if (ok != envelope.end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = envelope.find("result");
      return result == envelope.end() ? Json(nullptr) : *result;
    }
    const auto error = envelope.find("error");
    if (error != envelope.end() && error->is_string())
      return fail(first_characters(error->get<std::string>(), kMaxError));
  }
  return fail(std::string(kFailed));
}

void changed(const Json& payload) {
  if (!APP.filled()) return;
  const auto app = APP.get();
  if (!app) return;
  const auto webview = trusted_main(*app);
  if (!webview) return;
  const auto text = support::json::dump(payload);
  // The limit measures the plain JSON text, not the script built from it.
  if (!text || text->size() > kMaxPayload) return;
  std::string script = "window.dispatchEvent(new CustomEvent('";
  script += kChangedEvent;
  script += "',{detail:";
  script += support::json::script_safe(payload);
  script += "}));";
  (void)webview->eval(std::move(script));
}

bool authorized() {
  if (!APP.filled()) return false;
  const auto app = APP.get();
  return app && trusted_main(*app) != nullptr;
}

support::Status setup(host::App& app) {
  if (APP.filled()) return support::ok();
  std::filesystem::path root;
  if (private_storage::PROFILE.is_set()) {
    // A failure here ends the set-up; it does not fall back to the application data folder.
    root = TRY(private_storage::root());
  } else {
    root = app.dirs().app_data;
    if (root.empty()) return fail(std::string(kDirectoryUnavailable));
  }
  const auto folder = (root / "dictation").string();
  // A path that is not UTF-8 cannot be written into the request.
  if (!support::utf8::valid(folder)) return fail(std::string(kDirectoryUnavailable));
  // A refused request returns before `APP` is filled, so a later set-up can try again.
  TRY(call(app, Json{{"action", "setup"}, {"path", folder}}));
  if (!APP.fill(app.shared_from_this())) return fail(std::string(kAlreadyInitialized));
  const auto engine = current_engine();
  // Registered on the current engine only: once `APP` is filled, `setup` returns early and gives a
  // later engine no callbacks.
  engine->set_callback(changed);
  engine->set_authorize(authorized);
  return support::ok();
}

}  // namespace dictation::native
