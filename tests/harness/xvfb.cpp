/*
 * Starts Xvfb servers through `start_daemon` and turns the number each one reports into a display
 * name: "5" becomes ":5". Each display function keeps its result in a function-local static, so
 * its server is started by the first call alone. A failed start is kept as well and returned
 * again, not retried, and the `xvfb` path of later calls has no effect.
 */
#include "tests/harness/xvfb.hpp"

#include <string>
#include <vector>

#include "tests/harness/daemon.hpp"

namespace test_support {

namespace {

support::Result<std::string> start_display(const std::filesystem::path& xvfb, std::string screen,
                                           std::vector<std::string> extra = {}) {
  support::process::Options options;
  options.executable = xvfb;
  options.stderr_ = support::process::Stdio::null;
  auto number = TRY(start_daemon(
      std::move(options),
      [&screen, &extra](int fd) {
        // With -displayfd the server picks a free number itself and writes it to `fd`. -noreset
        // keeps it from resetting when its last client disconnects, as happens between tests.
        std::vector<std::string> arguments{"-displayfd", std::to_string(fd), "-screen", "0",
                                           screen,       "-nolisten",        "tcp",     "-noreset"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
      },
      64, "Xvfb gave no display number"));
  return ":" + number;
}

}  // namespace

std::optional<std::filesystem::path> find_xvfb() { return find_on_path("Xvfb"); }

support::Result<std::string> shared_display(const std::filesystem::path& xvfb) {
  static const support::Result<std::string> display = start_display(xvfb, "1280x1024x24");
  return display;
}

support::Result<std::string> bare_display(const std::filesystem::path& xvfb) {
  static const support::Result<std::string> display = start_display(xvfb, "640x480x24");
  return display;
}

support::Result<std::string> unshared_display(const std::filesystem::path& xvfb) {
  static const support::Result<std::string> display = start_display(xvfb, "640x480x24", {"-extension", "MIT-SHM"});
  return display;
}

}  // namespace test_support
