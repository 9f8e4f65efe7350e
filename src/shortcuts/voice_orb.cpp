/*
 * Runs the floating voice orb window: creation and placement on the first show, later shows and
 * hides, and updates to its page. Show and hide are coroutines that take one shared mutex, then do
 * their window work on the main thread. The application's window table, searched by label, tells
 * whether the orb exists; no pointer to it is kept here. Updates take no lock and go straight to
 * the page.
 */
#include "src/shortcuts/voice_orb.hpp"

#include <cmath>
#include <limits>

#include "host/app.hpp"
#include "src/config/context.hpp"

namespace voice_orb {

namespace {

// A point measure in whole pixels at `scale`: truncated toward zero, within
// the signed 32-bit range, 0 when not a number.
std::int32_t orb_pixels(double points, double scale) {
  const double v = points * scale;
  // These tests must precede the cast: converting NaN or an out-of-range double to an integer is
  // undefined. In range the fraction is dropped, so 24 points at scale 1.33 (31.92) give 31.
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

host::WindowOptions orb_options() {
  host::WindowOptions options;
  options.label = std::string(kLabel);
  options.url = context::asset_origin() + "/voice-orb.html";
  options.title = "Voice";
  options.geometry = host::Geometry{0, 0, 96, 96};
  options.decorations = false;
  options.resizable = false;
  options.always_on_top = true;
  options.all_workspaces = true;
  options.ephemeral_storage = true;
  return options;
}

// Main thread: shows the orb, making and placing it when it does not exist.
support::Status orb_show(host::App& app) {
  if (auto existing = app.window(kLabel)) {
    existing->show_inactive();
    return {};
  }
  auto made = app.create_window(orb_options());
  if (!made) return support::fail("Failed to create voice orb: " + made.error());
  // Placed only when made; an existing orb is shown again without being moved. With no monitor it
  // keeps the origin given in its options.
  if (auto monitor = (*made)->monitor()) (*made)->set_geometry(corner(*monitor, (*made)->geometry()));
  return {};
}

}  // namespace

runtime::Mutex& WINDOW() {
  static runtime::Mutex window;
  return window;
}

host::Geometry corner(const host::Monitor& monitor, host::Geometry current) {
  const std::int64_t margin = orb_pixels(24, monitor.scale);
  const std::int64_t side = orb_pixels(96, monitor.scale);
  const auto& f = monitor.frame;
  // Summed in 64 bits so that extreme frames cannot overflow before the clamp. For a 2880x1800
  // frame at origin 0,0 and scale 2, margin is 48 and side 192, giving x 2640 and y 1464.
  const auto x = std::int64_t(f.x) + f.width - margin - side;
  const auto y = std::int64_t(f.y) + f.height - side - 3 * margin;
  const auto clamp32 = [](std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
  };
  return host::Geometry{clamp32(x), clamp32(y), current.width, current.height};
}

runtime::Task<support::Status> voice_orb_show(host::App& app) {
  // Kept until the main-thread work has finished, so a second show finds the window the first one
  // made.
  auto held = co_await WINDOW().lock();
  auto shown = co_await app.run_on_main([&app] { return orb_show(app); });
  // Two failures are told apart: the outer one means the job did not run on the main thread, the
  // inner one is `orb_show`'s own.
  if (!shown) co_return support::fail(std::move(shown.error()));
  co_return std::move(*shown);
}

runtime::Task<support::Status> voice_orb_hide(host::App& app) {
  auto held = co_await WINDOW().lock();
  auto hidden = co_await app.run_on_main([&app] {
    // Hiding an orb that was never made counts as success.
    if (auto existing = app.window(kLabel)) existing->hide();
  });
  if (!hidden) co_return support::fail(std::move(hidden.error()));
  co_return support::ok();
}

support::Status voice_orb_update(host::App& app, double level, std::string state) {
  support::json::OrderedJson payload = support::json::OrderedJson::object();
  // JSON has no NaN or infinity, so the page gets null for such a level.
  payload["level"] = std::isfinite(level) ? support::json::OrderedJson(level) : support::json::OrderedJson(nullptr);
  payload["state"] = std::move(state);
  return app.emit_to(kLabel, kUpdateEvent, payload);
}

}  // namespace voice_orb
