/*
 * Builds the application's windows from per-kind option sets and opens, reuses or reveals them by
 * label, and presents the message dialogs. Opening a main or further main window first asks
 * whether the local service was stopped, and if so leads to the sign-in window instead. A new main
 * window starts hidden, so its creation also starts a timed reveal and the geometry listener.
 * Creation runs on the main thread: the asynchronous command hops there and awaits the outcome,
 * while dialog answers leave it again for the blocking pool. Background tasks hold the application
 * weakly while they wait, so a pending one does not keep it alive.
 */
#include "src/windows/windows.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "platform/facilities.hpp"
#include "src/config/context.hpp"
#include "src/config/material_windows.hpp"
#include "src/guards/quit_phase.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace windows {

namespace {

// Further main windows count from 1 for the whole process; a number is never reused.
std::atomic<std::uint32_t> COUNTER{1};

// The settings every kind shares: decorated, the transparent title bar with the
// window buttons at (12, 18), a page store that survives nothing, visible.
host::WindowOptions common(std::string label, std::string_view route) {
  host::WindowOptions o;
  o.label = std::move(label);
  o.url = page_url(route);
  o.overlay_title_bar = true;
  o.buttons_offset = host::Size{12, 18};
  o.ephemeral_storage = true;
  return o;
}

}  // namespace

// Steps through whole code points, since Unicode white space can take several bytes. Bytes that do
// not decode count as content, so malformed text is not blank; empty text is, because the loop
// never runs.
bool blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(text, at, length);
    if (!c || !support::utf8::is_white_space(*c)) return false;
    at += length;
  }
  return true;
}

namespace {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text) {
  // The loop works on bytes, not characters, so a two-byte letter becomes two escapes: "é" gives
  // "%C3%A9". The bytes are read as unsigned char, which keeps values from 0x80 up positive and
  // their hex form at two digits.
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Covers a main page that never reveals its own window. The window is looked up by label only
// after the delay, so one that was closed meanwhile is simply not found, and one already visible
// is not given the focus a second time.
void start_reveal_fallback(host::App& app) {
  auto weak = app.weak_from_this();
  auto clock = clock_of(app);
  runtime::spawn(
      [weak, clock]() -> runtime::Task<void> {
        co_await runtime::sleep_for(clock, kRevealFallback);
        // This strong reference lives in the coroutine until the awaited main-thread work is done,
        // which is what keeps the raw pointer captured below valid.
        auto strong = weak.lock();
        if (!strong) co_return;
        auto reveal = strong->run_on_main([app = strong.get()] {
          auto window = app->window(kMainLabel);
          if (window && !window->is_visible()) {
            window->show();
            window->set_focus();
          }
        });
        (void)co_await std::move(reveal);
      },
      "reveal_main_window_fallback");
}

}  // namespace

// The doubled braces are fmt escapes for single ones. With the updater flag true the script ends
// in "o.updaterEnabled = true; o.wsl = false;". A value already there that is not an object is
// replaced, since properties could not be kept on it.
std::string main_start_script() {
  return fmt::format(
      "(function () {{ var o = window.__RIDAVAVOVIZ__; if (!o || typeof o !== 'object') {{ o = {{}}; "
      "window.__RIDAVAVOVIZ__ = o; }} o.updaterEnabled = {}; o.wsl = false; }})();",
      kUpdaterEnabled ? "true" : "false");
}

std::vector<std::string> untracked_geometry() { return {std::string(kLoadingLabel), std::string(kLicenseLabel)}; }

std::string page_url(std::string_view route) { return context::asset_origin() + std::string(route); }

host::WindowOptions main_options() {
  auto o = common(std::string(kMainLabel), kMainRoute);
  o.rgba_visual = true;  // the sidebar material shows through
  o.title = std::string(kProductTitle);
  o.min_size = host::Size{960, 600};
  // Hidden and unfocused at first; showing it is left to the page or to the reveal fallback, so
  // code that creates this window by another path needs a reveal of its own.
  o.visible = false;
  o.focused = false;
  o.maximized = true;
  o.file_drop = false;
  o.page_start_scripts = {main_start_script()};
  return o;
}

host::WindowOptions further_main_options(std::string label, std::string_view route) {
  auto o = common(std::move(label), route);
  // Reads the label back from the options because the parameter was moved into them on the line
  // before.
  o.rgba_visual = material_windows::serves(o.label);  // the sidebar material shows through
  o.title = std::string(kProductTitle);
  o.geometry = host::Geometry{0, 0, 1280, 800};
  o.min_size = host::Size{960, 600};
  o.file_drop = false;
  return o;
}

host::WindowOptions workflow_options(std::string label, std::string_view route) {
  auto o = common(std::move(label), route);
  o.title = "Workflow";
  o.geometry = host::Geometry{0, 0, 1200, 780};
  o.min_size = host::Size{720, 480};
  o.overlay_title_bar = false;  // a standard title bar with its title; the buttons stay where they are
  return o;
}

host::WindowOptions loading_options() {
  auto o = common(std::string(kLoadingLabel), kLoadingRoute);
  o.geometry = host::Geometry{0, 0, 640, 480};
  o.resizable = false;
  o.centered = true;
  return o;
}

host::WindowOptions license_options() {
  auto o = common(std::string(kLicenseLabel), kLicenseRoute);
  o.title = std::string(kProductTitle);
  o.geometry = host::Geometry{0, 0, 520, 760};
  o.resizable = false;
  o.maximizable = false;
  o.centered = true;
  return o;
}

bool service_stopped(const host::App& app) {
  const auto shutdown = task_shutdown::gate(app);
  return shutdown && shutdown->service_stopped.load();
}

support::Status bring_forward(host::Window& window) {
  if (window.is_closed()) return support::fail(fmt::format("the window `{}` is closed", window.label()));
  window.show();
  window.set_focus();
  return support::ok();
}

support::Result<std::shared_ptr<host::Window>> LicenseWindow::create(host::App& app) {
  // An existing window that cannot be brought forward makes the call fail; no second window with
  // the same label is tried.
  if (auto existing = app.window(kLicenseLabel)) {
    TRY_STATUS(bring_forward(*existing));
    return existing;
  }
  auto window = TRY(app.create_window(license_options()));
  window->set_focus();
  return window;
}

support::Result<std::shared_ptr<host::Window>> LoadingWindow::create(host::App& app) {
  return app.create_window(loading_options());
}

support::Status MainWindow::create(host::App& app) {
  // Comes before the look-up, so after a stop even a main window that is still open is not brought
  // forward.
  if (service_stopped(app)) {
    TRY(LicenseWindow::create(app));
    return support::ok();
  }
  // An existing window returns here, before the fallback and the listener, so neither is attached
  // twice to one window. Its result is dropped: a window that closed in between still counts as
  // success.
  if (auto existing = app.window(kMainLabel)) {
    (void)bring_forward(*existing);
    return support::ok();
  }
  auto window = TRY(app.create_window(main_options()));
  start_reveal_fallback(app);
  setup_window_state_listener(app, *window);
  return support::ok();
}

std::string new_window_route(const std::optional<std::string>& dir) {
  if (!dir || blank(*dir)) return "/#noauto";
  // The fragment must stay last. Encoding turns a "#" or "&" in the directory into %23 or %26, so
  // neither can end the value early: "/home/a b" gives "/?openDir=%2Fhome%2Fa+b#noauto".
  return "/?openDir=" + form_encode(*dir) + "#noauto";
}

support::Status create_new_window(host::App& app, const std::optional<std::string>& dir) {
  if (service_stopped(app)) {
    TRY(LicenseWindow::create(app));
    return support::ok();
  }
  // fetch_add returns the value before the increment, so the first label is "main-1". The number
  // is used up even when the creation below fails.
  const auto label = fmt::format("{}{}", kFurtherMainPrefix, COUNTER.fetch_add(1));
  auto made = app.create_window(further_main_options(label, new_window_route(dir)));
  if (!made) return support::fail("Failed to create window: " + made.error());
  return support::ok();
}

void show_recovery(host::App& app) {
  auto shown = LicenseWindow::create(app);
  if (shown) return;
  support::log::error(kLogTarget, "Could not show the native recovery page", {{"error", shown.error()}});
  show_message(app, MessageDialog{DialogKind::info, std::string(kProductTitle),
                                  "Orvella could not restore its window. Your saved files have been preserved. "
                                  "Please restart the app."});
}

Dialogs screen_dialogs(host::App& app) {
  // The presenter may outlive the application, hence the weak reference; once the application is
  // gone, the dialog is not shown and the answer handler is not called.
  return Dialogs{[weak = app.weak_from_this()](const MessageDialog& dialog, DialogAnswer answer) {
    if (auto app = weak.lock()) app->present_message_dialog(dialog, std::move(answer));
  }};
}

void show_message(host::App& app, MessageDialog dialog, DialogAnswer answer) {
  // Both a missing state and an empty presenter mean there is no screen. The answer handler is
  // then dropped uncalled, so a caller must not wait for it.
  const auto dialogs = app.try_state<Dialogs>();
  if (!dialogs || !dialogs->present) {
    support::log::info(kLogTarget, "No screen to show a dialog on",
                       {{"title", dialog.title}, {"message", dialog.message}});
    return;
  }
  app.post_to_main([dialogs, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    // The answer is handled on the blocking pool, never on the main thread, so
    // its handler may wait for the main thread.
    dialogs->present(dialog, [answer = std::move(answer)](bool confirmed) {
      // The handler is optional, and calling an empty one would throw.
      if (!answer) return;
      // Capturing by reference inside the task is sound because the coroutine stays suspended,
      // with its captures, until the blocking call returns.
      runtime::spawn(
          [answer, confirmed]() -> runtime::Task<void> { co_await runtime::blocking([&] { answer(confirmed); }); },
          "dialog_answer");
    });
  });
}

std::shared_ptr<support::Clock> clock_of(const host::App& app) { return platform::clock_of(app); }

namespace command {

runtime::Task<support::Status> new_window(host::App& app, std::optional<std::string> dir) {
  support::Status made = support::ok();
  try {
    // The directory is copied into the closure, while the application is captured by reference and
    // must outlive the awaited work.
    auto work = app.run_on_main([&app, dir] { return create_new_window(app, dir); });
    auto outcome = co_await std::move(work);
    // Two results are folded into one: the outer tells whether the main thread ran the work, the
    // inner whether the window was made. With the exception handler below, every failure reaches
    // the same log line and dialog.
    made = outcome ? *outcome : support::Status(support::fail(outcome.error()));
  } catch (const std::exception& e) {
    made = support::fail(std::string("Window creation failed: ") + e.what());
  }
  if (made) co_return support::ok();
  support::log::error(kLogTarget, "new-window: creation failed; existing windows remain available",
                      {{"error", made.error()}});
  // The dialog is not awaited, so the command returns its error while the message may still be
  // open.
  show_message(app, MessageDialog{DialogKind::error, "Could not open a new window",
                                  "Orvella could not open a new window.\n\n" + made.error() +
                                      "\n\nYou can keep using or close your existing windows. Choose File > New "
                                      "Window to try again.",
                                  "Continue"});
  co_return made;
}

}  // namespace command

}  // namespace windows
