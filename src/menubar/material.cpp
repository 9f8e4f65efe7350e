#include "src/menubar/material.hpp"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/commands/main_call.hpp"

namespace material {

// The main thread's table and the steps that work on it; the header shows the
// commands and the window check.
namespace table {

// One window that asked for the material.
struct MaterialEntry {
  std::optional<std::string> error;  // the failure of the last attempt
  bool painted = false;              // this table put the material on the window
  MaterialMode mode = MaterialMode::light;
};

// The main thread's table.
struct MaterialTable {
  std::map<std::string, MaterialEntry, std::less<>> entries;
  std::set<std::string, std::less<>> watched;  // windows with our destroy handler
  std::unique_ptr<platform::display_options::DisplayOptions::Watch> observer;  // while entries is not empty
};

MaterialTable& RUNTIME() {
  thread_local MaterialTable runtime;
  return runtime;
}

std::shared_ptr<platform::display_options::DisplayOptions> display_options(const host::App& app) {
  const auto facilities = app.try_state<platform::Facilities>();
  return facilities ? facilities->display_options : nullptr;
}

bool reduce_transparency(const host::App& app) {
  const auto options = display_options(app);
  return options && options->reduce_transparency();
}

host::WindowMaterial painted_as(MaterialMode mode) {
  return mode == MaterialMode::dark ? host::WindowMaterial::sidebar_dark : host::WindowMaterial::sidebar_light;
}

// The window whose page `label` shows, checked again.
support::Result<std::shared_ptr<host::Window>> window_of(host::App& app, std::string_view label) {
  const auto webview = app.webview(label);
  if (!webview) return support::fail(std::string(kClosed));
  if (auto checked = commands::check(kMaterialCaller, *webview); !checked) return support::fail(checked.error());
  auto window = app.window(label);
  if (!window) return support::fail(std::string(kNoWindow));
  if (window->is_closed() || webview->window() != window || !window->backend())
    return support::fail(std::string(kNoNativeWindow));
  return window;
}

// Takes the material off the window; the entry keeps it when that fails.
support::Status clear(host::Window& window, MaterialEntry& entry) {
  if (!entry.painted) return support::ok();
  if (!window.set_material(host::WindowMaterial::none) || window.material() != host::WindowMaterial::none)
    return support::fail(std::string(kNotRemoved));
  entry.painted = false;
  return support::ok();
}

// Puts the entry's material on the window and checks that it shows.
support::Status paint(host::Window& window, MaterialEntry& entry) {
  const auto wanted = painted_as(entry.mode);
  if (entry.painted && window.material() == host::WindowMaterial::none) {
    // Someone else took it off: start again.
    entry.painted = false;
  }
  const auto set = window.set_material(wanted);
  if (set) entry.painted = true;
  if (!set || window.material() != wanted) return support::fail(std::string(kNotVerified));
  if (!window.has_rgba_visual()) return support::fail(std::string(kNotAccepted));
  return support::ok();
}

support::Result<MaterialStatus> read(host::App& app, std::string_view label) {
  if (!app.on_main_thread()) return support::fail(std::string(kNotMainThread));
  const bool reduced = reduce_transparency(app);
  auto window = window_of(app, label);
  if (!window) return support::fail(window.error());
  auto& runtime = RUNTIME();
  const auto found = runtime.entries.find(label);
  if (found == runtime.entries.end()) return MaterialStatus{true, false, false, reduced, MaterialMode::light, {}};
  auto& entry = found->second;
  support::Status attempt = support::ok();
  if (reduced) {
    (void)(*window)->set_material(host::WindowMaterial::none);
    attempt = clear(**window, entry);
  } else {
    attempt = paint(**window, entry);
  }
  if (attempt) {
    entry.error.reset();
  } else {
    // Opaque again, with the page's own background, whatever failed.
    (void)(*window)->set_material(host::WindowMaterial::none);
    (void)clear(**window, entry);
    entry.error = attempt.error();
  }
  const bool active = attempt && entry.painted && !reduced;
  return MaterialStatus{true, true, active, reduced, entry.mode, entry.error};
}

void notify(host::App& app, std::string_view label, const MaterialStatus& status) {
  const auto webview = app.webview(label);
  if (!webview || !commands::admits(kMaterialCaller, *webview)) return;
  (void)webview->eval(event_script(status));
}

// The display options changed: every window that asked is brought up to date
// and told. The labels are copied first; read takes the table itself.
void observe(host::App& app) {
  std::vector<std::string> labels;
  for (const auto& [label, entry] : RUNTIME().entries) labels.push_back(label);
  for (const auto& label : labels) {
    if (auto status = read(app, label)) notify(app, label, *status);
  }
}

void forget(std::string_view label) {
  auto& runtime = RUNTIME();
  runtime.entries.erase(std::string(label));  // the window has gone, and its material with it
  runtime.watched.erase(std::string(label));
  if (runtime.entries.empty()) runtime.observer.reset();
}

support::Result<MaterialStatus> update(host::App& app, std::string_view label, bool enabled, MaterialMode mode) {
  if (!app.on_main_thread()) return support::fail(std::string(kNotMainThread));
  const bool reduced = reduce_transparency(app);
  auto window = window_of(app, label);
  if (!window) return support::fail(window.error());
  auto& runtime = RUNTIME();
  if (enabled) {
    if (!runtime.observer) {
      if (const auto options = display_options(app)) {
        runtime.observer = options->watch([weak = app.weak_from_this()] {
          if (const auto strong = weak.lock()) strong->post_to_main([strong] { observe(*strong); });
        });
      }
    }
    runtime.entries[std::string(label)].mode = mode;
    if (runtime.watched.insert(std::string(label)).second) {
      (*window)->on_destroyed([weak = app.weak_from_this(), name = std::string(label)](host::Window&) {
        if (const auto strong = weak.lock()) strong->post_to_main([name] { forget(name); });
      });
    }
    return read(app, label);
  }
  (void)(*window)->set_material(host::WindowMaterial::none);
  if (const auto found = runtime.entries.find(label); found != runtime.entries.end()) {
    if (auto cleared = clear(**window, found->second); !cleared) return support::fail(cleared.error());
    runtime.entries.erase(found);
  }
  if (runtime.entries.empty()) runtime.observer.reset();
  // The label stays watched: turning the material on again adds no second handler.
  return MaterialStatus{true, false, false, reduced, mode, {}};
}

template <class Work>
runtime::Task<support::Result<MaterialStatus>> on_main(host::App& app, commands::CallingWebview webview, Work work) {
  // Named before the co_await: g++ 12 can destroy a temporary with captures
  // twice when it stands inside a co_await expression.
  std::function<support::Result<MaterialStatus>()> checked_work = [&app, webview,
                                                                   work]() -> support::Result<MaterialStatus> {
    if (auto checked = commands::check(kMaterialCaller, *webview); !checked) return support::fail(checked.error());
    return work(app, webview->label());
  };
  co_return co_await main_call::run<MaterialStatus>(app, std::move(checked_work), kUnavailable, kEnded);
}

}  // namespace table

runtime::Task<support::Result<MaterialStatus>> sidebar_material_status(host::App& app,
                                                                       commands::CallingWebview webview) {
  return table::on_main(app, std::move(webview), [](host::App& a, const std::string& label) { return table::read(a, label); });
}

runtime::Task<support::Result<MaterialStatus>> sidebar_material_update(host::App& app, commands::CallingWebview webview,
                                                                       bool enabled, MaterialMode mode) {
  return table::on_main(app, std::move(webview), [enabled, mode](host::App& a, const std::string& label) {
    return table::update(a, label, enabled, mode);
  });
}

std::string event_script(const MaterialStatus& status) {
  // The detail goes in as the JSON writer writes it.
  return "window.dispatchEvent(new CustomEvent('orvella:sidebar-material-changed',{detail:" +
         support::json::OrderedJson(status).dump() + "}));";
}

namespace testing {

void reset() { table::RUNTIME() = table::MaterialTable{}; }
std::size_t entries() { return table::RUNTIME().entries.size(); }
bool observing() { return static_cast<bool>(table::RUNTIME().observer); }

}  // namespace testing

}  // namespace material
