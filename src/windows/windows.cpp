#include "src/windows/windows.hpp"

#include "src/config/context.hpp"

namespace windows {

namespace {

std::string page(std::string_view path) { return context::asset_origin() + std::string(path); }

}  // namespace

support::Result<std::shared_ptr<host::Window>> LicenseWindow::create(host::App& app) {
  if (auto existing = app.window(kLicenseLabel)) {
    existing->show();
    existing->set_focus();
    return existing;
  }
  host::WindowOptions options;
  options.label = std::string(kLicenseLabel);
  options.url = page("/edu-sign-in.html");
  options.title = std::string(kProductTitle);
  options.geometry = host::Geometry{0, 0, 520, 760};
  return app.create_window(std::move(options));
}

support::Result<std::shared_ptr<host::Window>> LoadingWindow::create(host::App& app) {
  host::WindowOptions options;
  options.label = std::string(kLoadingLabel);
  options.url = page("/loading.html");
  options.title = std::string(kProductTitle);
  options.geometry = host::Geometry{0, 0, 640, 480};
  return app.create_window(std::move(options));
}

support::Status MainWindow::create(host::App& app) {
  if (auto existing = app.window(kMainLabel)) {
    existing->show();
    existing->set_focus();
    return support::ok();
  }
  host::WindowOptions options;
  options.label = std::string(kMainLabel);
  options.url = page("/index.html");
  options.title = std::string(kProductTitle);
  options.geometry = host::Geometry{0, 0, 1280, 800};
  options.visible = false;
  options.focused = false;
  TRY(app.create_window(std::move(options)));
  return support::ok();
}

}  // namespace windows
