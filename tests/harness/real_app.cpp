/*
 * Builds the application for real-window tests and runs it with a second thread as its user. The
 * display has to be chosen before real_app opens the backend. real_app then installs a handler
 * that shows each call to `reached`, offers it to the framework's operations and, if they decline,
 * hands it to the command table. drive_app keeps the main loop on the caller's thread.
 */
#include "tests/harness/real_app.hpp"

#include <cstdlib>
#include <thread>

#include "host/backends.hpp"
#include "platform/status_item/status_item_linux.hpp"
#include "src/app/commands.hpp"
#include "src/config/context.hpp"
#include "src/config/framework.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

namespace test_support {

void use_display(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
}

support::Result<std::optional<std::string>> open_display() {
  const auto xvfb = find_xvfb();
  if (!xvfb) return std::optional<std::string>{};
  auto display = shared_display(*xvfb);
  if (!display) return support::fail("Xvfb did not start: " + display.error());
  use_display(*display);
  return std::optional<std::string>{std::move(*display)};
}

support::Result<std::shared_ptr<host::App>> real_app(const paths::Dirs& dirs,
                                                     std::function<void(const host::Invocation&)> reached,
                                                     host::backends::Settings web_data) {
  // A first start of GTK and WebKit in this process is not a test's to wait for.
  if (const char* display = std::getenv("DISPLAY")) (void)waits::desktop_started(display);
  // As the application starts it: the backend its library provides.
  auto backend = host::backends::open(host::backends::Kind::webkitgtk, std::move(web_data));
  if (!backend) return support::fail(backend.error());
  auto app = host::App::create(host::App::Options{dirs, false, std::move(*backend)});
  app->set_status_area(platform::status_item::session_bus_area(*app));
  const auto ctx = std::make_shared<const context::ApplicationContext>(context::start());
  auto operations = framework::install(*app, ctx, framework::Services{});
  if (!operations) return support::fail(operations.error());
  auto commands = commands::make_command_builder();
  app->set_command_handler([reached = std::move(reached), operations = std::move(*operations),
                            commands](host::Invocation&& call) {
    if (reached) reached(call);
    // The command table gets the same object afterwards, so the operations must leave a call
    // intact when they return false.
    if (operations(std::move(call))) return true;
    return commands(std::move(call));
  });
  return app;
}

void drive_app(host::App& app, const std::function<void()>& drive) {
  std::thread driver([&] {
    // The destructor runs once drive() has returned and asks the loop to end, which is what lets
    // run() below come back.
    struct Exit {
      host::App& app;
      ~Exit() { app.request_exit(0); }
    } exit{app};
    drive();
  });
  app.run();
  // The thread holds references to `app` and `drive`, so it is joined before they can go.
  driver.join();
}

}  // namespace test_support
