/*
 * Remembers window geometry between runs in one JSON file, an object keyed by window label. The
 * plug-in hook restores a window when its own web view is made and saves it again when it is
 * destroyed, while save_all writes the given application's windows on demand. Both paths share one
 * Impl, which the hook and the listeners keep alive after the Store is gone.
 */
#include "host/window_state.hpp"

#include <algorithm>
#include <mutex>

#include "support/files.hpp"
#include "support/json.hpp"

namespace host::window_state {

namespace {
constexpr std::size_t kMaxFileBytes = 256 * 1024;
}

struct Store::Impl {
  std::filesystem::path file;
  std::vector<std::string> excluded;
  std::mutex mutex;

  bool tracked(std::string_view label) const {
    return std::find(excluded.begin(), excluded.end(), label) == excluded.end();
  }

  // Call with the mutex held. A missing, oversized, malformed or non-object file reads as an empty
  // object, so callers need no error path.
  support::json::Json load() const {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return support::json::Json::object();
    auto text = support::files::read_private(file, kMaxFileBytes);
    auto data = text ? support::json::parse_strict(*text) : support::Result<support::json::Json>(support::fail(""));
    return data && data->is_object() ? std::move(*data) : support::json::Json::object();
  }

  void restore(Window& window) {
    std::lock_guard lock(mutex);
    const auto data = load();
    const auto entry = data.find(window.label());
    if (entry == data.end() || !entry->is_object()) return;
    try {
      // All four numbers are read before the call, so an entry lacking "height" changes nothing.
      window.set_geometry(Geometry{entry->at("x").get<int>(), entry->at("y").get<int>(), entry->at("width").get<int>(),
                                   entry->at("height").get<int>()});
    } catch (const std::exception&) {
      // A damaged entry is ignored; the window keeps its own size.
    }
  }

  support::Status save(const std::vector<std::shared_ptr<Window>>& windows) {
    std::lock_guard lock(mutex);
    // Merging into the file's current content under one lock keeps the entries of windows not
    // passed in.
    auto data = load();
    bool changed = false;
    for (const auto& window : windows) {
      if (!tracked(window->label())) continue;
      const auto g = window->geometry();
      data[window->label()] = {{"x", g.x},           {"y", g.y},           {"width", g.width},
                               {"height", g.height}, {"maximized", false}, {"fullscreen", false}};
      changed = true;
    }
    // With only excluded windows, neither directory nor file is touched.
    if (!changed) return support::ok();
    TRY_STATUS(support::files::create_private_dir(file.parent_path()));
    return support::files::write_atomic(file, TRY(support::json::dump(data)));
  }
};

Store::Store(std::filesystem::path file, std::vector<std::string> excluded) : impl_(std::make_shared<Impl>()) {
  impl_->file = std::move(file);
  impl_->excluded = std::move(excluded);
}

Plugin Store::plugin() {
  return Plugin{std::string(kPluginName), {}, [impl = impl_](Webview& webview) {
                  if (!webview.is_window_webview() || !impl->tracked(webview.label())) return;
                  auto window = webview.window();
                  if (!window) return;
                  impl->restore(*window);
                  // Registered only for tracked windows, so excluded ones are neither restored nor
                  // saved here.
                  window->on_destroyed([impl](Window& closed) { (void)impl->save({closed.shared_from_this()}); });
                }};
}

support::Status Store::save_all(const App& app) { return impl_->save(app.windows()); }

}  // namespace host::window_state
