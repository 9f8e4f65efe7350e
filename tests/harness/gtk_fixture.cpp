#include "tests/harness/gtk_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/harness/waits.hpp"

namespace test_support {

namespace {

// Starts a window program of the tests that says "ready WINDOW" on its
// standard output once its window is up; it ends with the test process.
support::Result<GtkFixture> start_ready(support::process::Options options, const std::string& what) {
  options.stdin_ = support::process::Stdio::pipe;
  options.stdout_ = support::process::Stdio::pipe;
  options.die_with_parent = true;
  auto child = support::process::spawn(options);
  if (!child) return support::fail(child.error());
  support::process::LineReader lines(child->take_stdout(), 256);
  // The wait only bounds a program that never comes up.
  auto line = lines.next(waits::bound());
  if (!line) return support::fail(what + " did not say it was ready: " + line.error());
  if (line->kind == support::process::LineReader::Kind::timed_out)
    return support::fail(what + " did not say it was ready within the tests' bound");
  if (line->kind != support::process::LineReader::Kind::line || !line->text.starts_with("ready "))
    return support::fail(what + " said \"" + line->text + "\"");
  return GtkFixture{std::move(*child), std::stoul(line->text.substr(6))};
}

}  // namespace

support::Result<GtkFixture> start_gtk_fixture(const std::string& display, const std::string& title,
                                              bool accessibility) {
  support::process::Options options;
  options.executable = std::filesystem::path(ORVELLA_BIN_DIR) / "gtk_window_fixture";
  options.arguments = {title};
  std::vector<std::string> environment = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=/tmp",
                                          "GDK_BACKEND=x11"};
  const char* bus = accessibility ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : nullptr;
  if (bus != nullptr)
    environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  else
    environment.push_back("NO_AT_BRIDGE=1");
  if (const char* asan = std::getenv("ASAN_OPTIONS")) environment.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) environment.push_back(std::string("LSAN_OPTIONS=") + lsan);
  // The fixture's first GTK start on this machine is not a test's to wait for.
  (void)waits::desktop_started(display, environment);
  options.environment = environment;
  return start_ready(std::move(options), "the fixture");
}

support::Result<GtkFixture> start_claiming_window(const std::string& display, pid_t claimed_pid) {
  support::process::Options options;
  options.executable = std::filesystem::path(ORVELLA_BIN_DIR) / "claiming_window";
  options.arguments = {std::to_string(claimed_pid)};
  options.environment = std::vector<std::string>{"DISPLAY=" + display};
  return start_ready(std::move(options), "the claiming window");
}

}  // namespace test_support
