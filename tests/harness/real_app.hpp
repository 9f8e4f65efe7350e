// The real App for the tests of real windows: on the WebKitGTK backend of a
// display the test started (Xvfb), with the application's context, its
// framework operations and its command table, its main loop run on the test's
// thread while a driver thread acts as the user.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/backends.hpp"
#include "host/paths.hpp"
#include "support/result.hpp"

namespace test_support {

// Points the process at `display` (DISPLAY set, no Wayland, WebKit's
// compositing off: Xvfb has no GPU, and composited pages would be drawn in
// software twice for pixels nothing looks at).
void use_display(const std::string& display);

// The shared Xvfb display (tests/harness/xvfb.hpp), made the process's display
// with use_display: its name, none when no Xvfb is installed (the test skips
// with kNoXvfb), or why the server did not start.
inline constexpr std::string_view kNoXvfb =
    "no Xvfb binary on PATH: the real-window tests need one (Debian package xvfb)";
support::Result<std::optional<std::string>> open_display();

// The App as the application starts it, with per-user folders `dirs`;
// `reached` (when given) hears every call before it is dispatched; `web_data`,
// where its web views keep site data (default: nowhere).
support::Result<std::shared_ptr<host::App>> real_app(const paths::Dirs& dirs,
                                                     std::function<void(const host::Invocation&)> reached = {},
                                                     host::backends::Settings web_data = {});

// Runs the App's main loop on this thread while `drive` acts on another; the
// loop is asked to end when `drive` returns.
void drive_app(host::App& app, const std::function<void()>& drive);

}  // namespace test_support
