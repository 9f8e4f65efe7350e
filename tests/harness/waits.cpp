/*
 * Gives the tests one shared time limit and the waits built on it. until() polls a condition up to
 * that limit, and desktop_started() runs a warm-up program once per display and home folder and
 * remembers how it ended.
 */
#include "tests/harness/waits.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "support/process.hpp"

namespace waits {

namespace {

constexpr std::chrono::milliseconds kBound{60'000};
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};

std::chrono::milliseconds bound_from_environment() {
  const char* text = std::getenv("ORVELLA_TEST_WAIT_SECONDS");
  if (text == nullptr) return kBound;
  const std::string_view value(text);
  long seconds = 0;
  // The end check rejects trailing text: "90s" gives the default 60 s. "90" gives 90 s, while "30"
  // is valid but still gives 60 s through the max below.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Ignored unless it is a whole number of seconds that lengthens the bound (at most a day).
  if (error != std::errc() || end != value.data() + value.size() || seconds <= 0 || seconds > 86'400) return kBound;
  return std::max(kBound, std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

support::Status warm_up(const std::string& display, std::optional<std::vector<std::string>> environment) {
  support::process::Options options;
  options.executable = std::filesystem::path(ORVELLA_BIN_DIR) / "desktop_warm_up";
  if (!environment) {
    std::vector<std::string> inherited;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!std::string_view(*entry).starts_with("DISPLAY=")) inherited.emplace_back(*entry);
    environment = std::move(inherited);
  }
  // Removes any DISPLAY a caller's list carries, so the child sees exactly one.
  std::erase_if(*environment, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
  environment->push_back("DISPLAY=" + display);
  options.environment = std::move(environment);
  options.stdout_ = support::process::Stdio::pipe;
  options.die_with_parent = true;
  auto child = support::process::spawn(options);
  if (!child) return support::fail("the desktop warm-up did not start: " + child.error());
  support::process::LineReader lines(child->take_stdout(), 256);
  const auto line = lines.next(bound());
  if (!line) return support::fail("the desktop warm-up: " + line.error());
  if (line->kind == support::process::LineReader::Kind::timed_out)
    return support::fail("the desktop warm-up did not answer within the bound");
  if (line->kind != support::process::LineReader::Kind::line || line->text != "ready")
    return support::fail("the desktop warm-up ended without answering");
  (void)child->wait_for(bound());
  // "ready" has already decided the result; the wait for the exit is bounded and its outcome
  // ignored.
  return support::ok();
}

std::string home_of(const std::optional<std::vector<std::string>>& environment) {
  if (!environment) {
    const char* home = std::getenv("HOME");
    return home ? home : "";
  }
  for (const auto& entry : *environment)
    if (entry.starts_with("HOME=")) return entry.substr(5);
  return "";
}

}  // namespace

std::chrono::milliseconds bound() {
  // Read once: changing the variable after the first call has no effect.
  static const auto value = bound_from_environment();
  return value;
}

bool until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + bound();
  auto pause = kFirstPause;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 ms and then stay at 50 ms, so quick conditions return
    // quickly and slow ones cost little.
    pause = std::min(pause * 2, kLongestPause);
  }
  // One last look, for a condition that came true during the final pause.
  return ready();
}

support::Status desktop_started(const std::string& display, std::optional<std::vector<std::string>> environment) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, support::Status> started;
  // Held during the warm-up too, so a second caller waits for the first one's result instead of
  // starting another. Callers for other displays wait as well.
  std::lock_guard lock(mutex);
  // Built before `environment` is moved from below.
  const auto key = std::make_pair(display, home_of(environment));
  if (const auto it = started.find(key); it != started.end()) return it->second;
  auto status = warm_up(display, std::move(environment));
  if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
  // Failures are stored as well, so a broken display costs its wait and its message only once.
  started.emplace(key, status);
  return status;
}

}  // namespace waits
