// The application's own windows: the main window, the loading window and the
// sign-in window (which is also the failure and recovery screen). Window work
// belongs on the main thread.
#pragma once

#include <memory>
#include <string_view>

#include "host/app.hpp"
#include "support/result.hpp"

namespace windows {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kLoadingLabel = "loading";
inline constexpr std::string_view kLicenseLabel = "license";
inline constexpr std::string_view kProductTitle = "Orvella Edu";

// The sign-in window "license": shows and focuses the existing one, or creates
// it ("/edu-sign-in.html", 520 by 760).
struct LicenseWindow {
  static support::Result<std::shared_ptr<host::Window>> create(host::App& app);
};

// The loading window "loading" ("/loading.html", 640 by 480); fails while one exists.
struct LoadingWindow {
  static support::Result<std::shared_ptr<host::Window>> create(host::App& app);
};

// The main window "main": shows and focuses the existing one, or creates it
// hidden; its page reveals it after its first painted frame.
struct MainWindow {
  static support::Status create(host::App& app);
};

}  // namespace windows
