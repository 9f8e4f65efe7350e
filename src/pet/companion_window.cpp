/*
 * Holds the shared pet, voice and intent states, makes and places the pet window, and carries
 * messages between the pages. State goes out as snapshots: publish sends one to the pet page as a
 * script, and surface hands one to pet_surface as JSON. Pet actions go to the main page through
 * notify. Closing, destroying and shutting down each reset the state before calling scheduling,
 * which reads that state to choose the main view's background level.
 */
#include "src/pet/companion_window.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/config/context.hpp"
#include "src/pet/companion_png.hpp"
#include "src/pet/pet_surface.hpp"
#include "support/json.hpp"

namespace companion_window {

using support::json::OrderedJson;

namespace {

support::Status pet_fail(std::string_view message) { return support::fail(std::string(message)); }

support::Clock::Monotonic pet_now(const host::App& app) { return platform::clock_of(app)->now(); }

// Full-pixel value of a point measure at `scale`: halves away from zero,
// within the signed 32-bit range.
int pet_pixels(double points, double scale) {
  // For example, 138 points at a scale of 1.25 is 172.5 and becomes 173.
  const double v = std::round(points * scale);
  // True only for NaN, which would pass both range tests below and make the cast undefined.
  if (!(v == v)) return 0;
  // The bounds also catch infinities; casting a value outside the int range is undefined.
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<int>(v);
}

host::WindowOptions pet_window_options() {
  host::WindowOptions options;
  options.label = std::string(companion_rules::kPetLabel);
  options.url = context::asset_origin() + std::string(companion_rules::kPetPath);
  options.title = "Orvella Pet";
  // A placeholder: for a new window, placement takes the position from the monitor rather than
  // from this frame.
  options.geometry = host::Geometry{0, 0, 96, 96};
  options.visible = false;
  options.focused = false;
  options.resizable = false;
  options.decorations = false;
  options.always_on_top = true;
  options.all_workspaces = true;
  options.focus_on_show = false;
  // GTK fixes a window's visual when it is made: the pet surface makes the page clear later.
  options.rgba_visual = true;
  // The page address set above has to satisfy this filter, so the path and the origin must change
  // together.
  options.navigation_filter = [](std::string_view url) { return companion_rules::pet_page(url); };
  return options;
}

void pet_close_requested(const std::weak_ptr<host::App>& weak, host::CloseRequest& request) {
  // Comes before any return, so a close request never destroys the window, even when the
  // application is already gone.
  request.prevent_close();
  auto app = weak.lock();
  if (!app) return;
  // Read before clear empties the state; afterwards the hide request would carry an empty lease.
  const auto lease = STATE().with([](companion_rules::State& s) { return s.lease; }).value_or(std::string());
  (void)notify(*app, companion_records::CompanionWindowRequest{lease, companion_records::hide_action()});
  (void)clear(*app, diagnostics::Event::UserHide);
}

// Nothing is published or hidden here, since the window is gone. What remains is to empty the
// state, drop the surface and let the main view's level follow.
void pet_destroyed(const std::weak_ptr<host::App>& weak) {
  auto app = weak.lock();
  if (!app) return;
  diagnostic(*app, diagnostics::Event::WindowDestroyed);
  (void)STATE().with([](companion_rules::State& s) { s.reset(); });
  pet_surface::clear(*app);
  (void)scheduling(*app);
}

}  // namespace

// ---- event kinds ----

std::string_view diagnostics::name(Event event) { return support::json::enum_name(event); }

// ---- states ----

Guarded<companion_rules::State>& STATE() {
  // Built on first use, which C++ makes thread-safe, and independent of the initialization order
  // between source files.
  static Guarded<companion_rules::State> state;
  return state;
}

Guarded<companion_rules::VoiceLease>& VOICE() {
  static Guarded<companion_rules::VoiceLease> voice;
  return voice;
}

Guarded<companion_rules::VoiceIntent>& INTENT() {
  static Guarded<companion_rules::VoiceIntent> intent;
  return intent;
}

// ---- checks ----

void sync_refused(host::App& app) { diagnostic(app, diagnostics::Event::SyncCaller); }

// Separates a broken state from a lease that is wrong or lapsed, each with its own message. It
// only checks; the renewal time is left as it was.
support::Status accepts(host::App& app, std::string_view lease) {
  const auto now = pet_now(app);
  const auto passed = STATE().with([&](companion_rules::State& s) { return companion_rules::current(s, lease, now); });
  if (!passed) return pet_fail(kStateBroken);
  if (!*passed) return pet_fail(kExpired);
  return {};
}

// ---- page events ----

support::Result<std::string> script(std::string_view name, const OrderedJson& detail) {
  const auto name_text = support::json::dump(OrderedJson(std::string(name)));
  const auto detail_text = support::json::dump(detail);
  if (!name_text || !detail_text) return support::fail("The pet update could not be encoded");
  std::string escaped;
  escaped.reserve(detail_text->size());
  const std::string& text = *detail_text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // The three bytes are UTF-8 for U+2028 or U+2029, which JSON allows in strings but older
      // JavaScript treats as line ends that break a string literal.
      escaped += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two trailing bytes; the loop's own step covers the first.
      i += 2;
    } else {
      escaped.push_back(c);
    }
  }
  return "window.dispatchEvent(new CustomEvent(" + *name_text + ",{detail:" + escaped + "}));";
}

support::Status publish(host::App& app) {
  // No pet window means nobody to update, which is success. A window without its web view is a
  // failure.
  if (!app.window(companion_rules::kPetLabel)) return {};
  auto webview = app.webview(companion_rules::kPetLabel);
  if (!webview) return pet_fail("The desktop pet renderer is unavailable");
  if (auto checked = commands::check(kPetPage, *webview); !checked) return checked;
  // Copied inside the guard, so the encoding and the script call work on the copy after the state
  // is let go.
  auto snapshot = STATE().with([](companion_rules::State& s) { return s.snapshot(); });
  if (!snapshot) return pet_fail(kStateBroken);
  auto text = script(kChangedEvent, companion_records::write(*snapshot));
  if (!text) return support::fail(std::move(text.error()));
  if (!webview->eval(std::move(*text))) return pet_fail("The desktop pet could not receive its update");
  return {};
}

support::Status notify(host::App& app, const companion_records::CompanionWindowRequest& request) {
  auto webview = app.webview(companion_rules::kMainLabel);
  // Unlike publish, a missing receiver is an error here: the pet action would be lost.
  if (!webview) return pet_fail("The main Orvella window is unavailable");
  if (auto checked = commands::check(kMainPage, *webview); !checked) return checked;
  auto text = script(kRequestedEvent, companion_records::write(request));
  if (!text) return support::fail(std::move(text.error()));
  if (!webview->eval(std::move(*text))) return pet_fail("The main window could not receive the pet action");
  return {};
}

support::Result<std::shared_ptr<host::Window>> main_window(host::App& app) {
  auto found = app.window(companion_rules::kMainLabel);
  if (!found) return support::fail("The main Orvella window is unavailable");
  return found;
}

// ---- the pet window ----

support::Result<Found> window(host::App& app) {
  // Reuses the existing window, but only while its page still passes the pet check. The false
  // tells the caller it was not created now, which placement needs to know.
  if (auto existing = app.window(companion_rules::kPetLabel)) {
    auto webview = app.webview(companion_rules::kPetLabel);
    if (!webview) return support::fail("The desktop pet renderer is unavailable");
    if (auto checked = commands::check(kPetPage, *webview); !checked) return support::fail(std::move(checked.error()));
    return Found{std::move(existing), false};
  }
  auto made = app.create_window(pet_window_options());
  if (!made || !(*made)->webview()) return support::fail("The desktop pet window could not be created");
  // The handlers capture a weak pointer, so the window's callbacks do not keep the application
  // alive.
  const std::weak_ptr<host::App> weak = app.shared_from_this();
  (*made)->on_close_requested([weak](host::Window&, host::CloseRequest& request) { pet_close_requested(weak, request); });
  (*made)->on_destroyed([weak](host::Window&) { pet_destroyed(weak); });
  return Found{std::move(*made), true};
}

support::Status show(host::App& app, host::Window& window) {
  // Tested before the thread, so a call for a visible window succeeds from any thread, without a
  // new surface sync.
  if (window.is_visible()) return {};
  if (!app.on_main_thread()) return pet_fail("The desktop pet requires the main thread");
  if (!window.backend()) return pet_fail("The desktop pet window is unavailable");
  // Shown without taking the focus; the surface is then brought up to date from the current state.
  window.show_inactive();
  return surface(app, window);
}

// A new window goes near the bottom right of the monitor; an existing one keeps its bottom right
// corner. On a 1920 by 1080 monitor at 0,0 and scale 1, a new pet of size 96 is 164 by 138 with a
// margin of 20, placed at x = 1920 - 164 - 20 = 1736 and y = 1080 - 138 - 60 = 882.
host::Geometry placement(const host::Monitor& monitor, host::Geometry outer, std::uint16_t pet_size, bool created) {
  const double s = monitor.scale;
  // The floor of 164 points wins for sizes up to 148, so across the sizes validate accepts (48 to
  // 128) only the height varies.
  const int w = pet_pixels(std::max(double(pet_size) + 16, 164.0), s);
  const int h = pet_pixels(double(pet_size) + 42, s);
  const int m = pet_pixels(20, s);
  const auto& f = monitor.frame;
  // Summed in 64 bits, since monitor offsets and saturated pixel sizes could overflow an int.
  const std::int64_t xc = created ? std::int64_t(f.x) + f.width - w - m : std::int64_t(outer.x) + outer.width - w;
  const std::int64_t yc =
      created ? std::int64_t(f.y) + f.height - h - 3 * std::int64_t(m) : std::int64_t(outer.y) + outer.height - h;
  const std::int64_t x_low = std::int64_t(f.x) + m;
  const std::int64_t y_low = std::int64_t(f.y) + m;
  // On a monitor too small for the pet the upper bound would fall below the lower one, which
  // std::clamp does not allow. Raising it makes the left and top margins win.
  const std::int64_t x_high = std::max(std::int64_t(f.x) + f.width - w - m, x_low);
  const std::int64_t y_high = std::max(std::int64_t(f.y) + f.height - h - m, y_low);
  return host::Geometry{static_cast<int>(std::clamp(xc, x_low, x_high)),
                        static_cast<int>(std::clamp(yc, y_low, y_high)), w, h};
}

support::Status resize(host::Window& window, std::uint16_t pet_size, bool created) {
  auto monitor = window.monitor();
  if (!monitor) return pet_fail("The pet display is unavailable");
  if (window.is_closed()) return pet_fail("The pet size is unavailable");
  auto outer = window.geometry();
  // The corner is asked for separately because this call can report failure; it replaces the one
  // in the geometry, and both the placement and the resize start from it.
  const auto corner = window.position();
  if (!corner) return pet_fail("The pet position is unavailable");
  outer.x = corner->first;
  outer.y = corner->second;
  const auto target = placement(*monitor, outer, pet_size, created);
  // The size first, where the window is; the move only after the size was taken.
  if (outer.width != target.width || outer.height != target.height) {
    if (!window.set_geometry({outer.x, outer.y, target.width, target.height}))
      return pet_fail("The desktop pet could not be resized");
  }
  // Growing from size 96 to 128 at scale 1 takes the height from 138 to 170. A window at y 500 is
  // first resized there, then moved up to 468, which keeps its bottom edge at 638.
  if (outer.x != target.x || outer.y != target.y) {
    if (!window.set_geometry(target)) return pet_fail("The desktop pet could not be positioned");
  }
  return {};
}

support::Status surface(host::App& app, host::Window& window) {
  auto snapshot = STATE().with([](companion_rules::State& s) { return s.snapshot(); });
  if (!snapshot) return pet_fail(kStateBroken);
  const auto json = support::json::dump(companion_records::write(*snapshot));
  if (!json) return pet_fail("The pet surface could not be encoded");
  // JSON writes U+0000 as an escape, so a raw zero byte means the text is not valid JSON.
  if (json->find('\0') != std::string::npos) return pet_fail("The pet surface is invalid");
  if (!window.backend()) return pet_fail("The transparent pet window is unavailable");
  if (!window.webview()) return pet_fail("The transparent pet surface is unavailable");
  return pet_surface::sync(app, window, *json);
}

// Goes further than validate, which reads only the PNG's size: here the picture must also pass a
// trial decode.
support::Status decode(std::string_view image) {
  auto bytes = companion_png::png(image);
  if (!bytes) return support::fail(std::move(bytes.error()));
  return companion_png::trial_decode(*bytes);
}

// Empties the state first, so that the scheduling step and the update to the page both see no pet,
// and hides the window last. The window is kept for reuse, and having none is success.
support::Status clear(host::App& app, diagnostics::Event reason) {
  diagnostic(app, reason);
  // A broken state ends the call here, with the surface and the window left as they are.
  if (!STATE().with([](companion_rules::State& s) { s.reset(); })) return pet_fail(kStateBroken);
  pet_surface::clear(app);
  (void)scheduling(app);
  auto pet = app.window(companion_rules::kPetLabel);
  if (!pet) return {};
  (void)publish(app);
  if (!pet->hide()) return pet_fail("The desktop pet could not be hidden");
  // A hide that reports success is still checked against the window's own visibility.
  if (pet->is_visible()) return pet_fail("The desktop pet is still visible");
  return {};
}

// The voice lease is dropped before clear runs, because clear's scheduling step would otherwise
// find it live and hold the level at 2 instead of restoring the earlier policy.
void shutdown(host::App& app) {
  (void)INTENT().with([](companion_rules::VoiceIntent& i) { i.scope.reset(); });
  (void)VOICE().with([](companion_rules::VoiceLease& v) { v = companion_rules::VoiceLease{}; });
  (void)clear(app, diagnostics::Event::Shutdown);
  if (app.window(companion_rules::kPetLabel)) {
    // Always through the loop, also from the main thread; nothing waits for it.
    app.post_to_main([weak = app.weak_from_this()] {
      // The step runs later, when the application or the window may be gone, so both are looked up
      // afresh.
      auto self = weak.lock();
      if (!self) return;
      if (auto pet = self->window(companion_rules::kPetLabel)) pet->destroy();
    });
  }
}

// ---- tests ----

void testing::reset() {
  STATE().renew();
  VOICE().renew();
  INTENT().renew();
  forget_diagnostics();
  forget_scheduling();
}

// Lets tests reach the paths that report a broken state; reset renews the guards afterwards.
void testing::break_state() { STATE().mark_broken(); }

}  // namespace companion_window
