/*
 * Turns a marked region of the main window into a PNG data URL by running an external tool.
 * browser_panel_capture reads the window's scale and position through run_on_main, capture_rect
 * combines them with the region, and capture_region does the blocking work: it runs the tool, then
 * reads and encodes the file it wrote. Failures come back as error text.
 */
#include "src/browser/browser_capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/crypto.hpp"
#include "support/process.hpp"

namespace browser_panel {

namespace fs = std::filesystem;

namespace {

// Removes the capture's private folder and what the tool left in it.
struct CaptureFolder {
  fs::path path;
  // Runs on each return once the folder exists, after the image has been read into memory. The
  // error_code overload reports a failed removal there instead of throwing from a destructor, and
  // the capture's result stands.
  ~CaptureFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

support::Result<std::string> read_capture(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return support::fail(fmt::format("read capture: {}", std::strerror(errno)));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return support::fail(fmt::format("read capture: {}", std::strerror(errno)));
  return bytes.str();
}

std::string exit_text(const support::process::ExitStatus& status) {
  // The signal is checked first; -1 is printed only when the status holds neither a signal nor a
  // code.
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return fmt::format("exit status: {}", status.code.value_or(-1));
}

}  // namespace

BrowserBounds capture_rect(const BrowserBounds& region, double scale, int px, int py) {
  // Only the window position is divided by the scale; the region is already in logical points.
  // With px 200, scale 2 and region.x 60, x is 200 / 2 + 60 = 160. A width or height below 1
  // becomes 1.
  return BrowserBounds{px / scale + region.x, py / scale + region.y, std::max(region.width, 1.0),
                       std::max(region.height, 1.0)};
}

std::string format_number(double value) {
  // Negative zero compares equal to 0 too, so it prints as "0" and not "-0".
  if (value == 0) return "0";
  char buffer[512];
  // The shortest form that reads back, written without an exponent.
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (written.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, written.ptr);
}

std::string rect_argument(const BrowserBounds& rect) {
  return fmt::format("{},{},{},{}", format_number(rect.x), format_number(rect.y), format_number(rect.width),
                     format_number(rect.height));
}

fs::path capture_tool() {
  // A setting that is present but empty counts as unset.
  if (const char* set = std::getenv(std::string(kCaptureToolSetting).c_str()); set != nullptr && *set != '\0') {
    return set;
  }
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::path() : exe.parent_path()) / kCaptureToolName;
}

support::Result<std::string> capture_region(const BrowserBounds& rect) {
  std::error_code error;
  const auto temporary = fs::temp_directory_path(error);
  if (error) return support::fail(fmt::format("read capture: {}", error.message()));
  // A folder only this user can enter: no one can plant a link at the image's
  // name or swap the image, and two captures never share a file.
  std::string folder_template = (temporary / "ov-browser-capture-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here the string holds the real folder's path.
  if (::mkdtemp(folder_template.data()) == nullptr) {
    return support::fail(fmt::format("screencapture failed to run: {}", std::strerror(errno)));
  }
  CaptureFolder folder{folder_template};
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto file = folder.path / fmt::format("ov-browser-capture-{}.png", std::max<long long>(0, millis));

  support::process::Options options;
  options.executable = capture_tool();
  options.arguments = {"-x", "-o", "-R", rect_argument(rect), file.string()};
  options.stdin_ = support::process::Stdio::inherit;
  auto child = support::process::spawn(options);
  if (!child) return support::fail(fmt::format("screencapture failed to run: {}", child.error()));
  auto status = child->wait_for(kCaptureLimit);
  if (!status) return support::fail(fmt::format("screencapture failed to run: {}", status.error()));
  // No status inside a successful result means the time limit passed with the tool still running.
  // Waiting after the kill reaps the child, so it has ended before the folder is removed.
  if (!*status) {
    (void)child->kill(SIGKILL);
    auto ended = child->wait();
    return support::fail(
        fmt::format("screencapture exited with {}", ended ? exit_text(*ended) : std::string("signal: 9")));
  }
  if (!(*status)->success()) return support::fail(fmt::format("screencapture exited with {}", exit_text(**status)));
  auto bytes = read_capture(file);
  if (!bytes) return support::fail(bytes.error());
  // The tool can exit with success and still leave a file of zero bytes.
  if (bytes->empty()) return support::fail(std::string(kCaptureEmpty));
  return fmt::format("data:image/png;base64,{}", support::crypto::base64_encode(*bytes));
}

runtime::Task<support::Result<std::string>> browser_panel_capture(host::App& app, std::shared_ptr<host::Webview>,
                                                                  BrowserBounds region,
                                                                  std::optional<BrowserCaptureContext> context) {
  (void)context;
  // The lambda and this coroutine's frame both hold the app, keeping it alive while the coroutine
  // is suspended.
  auto shared = app.shared_from_this();
  auto locate = [shared]() -> support::Result<std::pair<double, std::pair<int, int>>> {
    auto main = shared->window("main");
    if (!main) return support::fail(std::string(kMainNotFound));
    auto scale = main->scale_factor();
    if (!scale) return support::fail(scale.error());
    auto position = main->outer_position();
    if (!position) return support::fail(position.error());
    return std::pair{*scale, *position};
  };
  auto locating = app.run_on_main(std::move(locate));
  auto placed = co_await std::move(locating);
  // Two results are nested: the outer one fails when the call itself fails, the inner one when
  // locate does.
  if (!placed) co_return support::fail(placed.error());
  if (!*placed) co_return support::fail(placed->error());
  const auto& [scale, position] = **placed;
  // A scale of zero or less would break the division, so 1.0 takes its place.
  const auto rect = capture_rect(region, scale > 0 ? scale : 1.0, position.first, position.second);
  auto captured = runtime::blocking([rect] { return capture_region(rect); });
  co_return co_await std::move(captured);
}

}  // namespace browser_panel
