#include "tests/harness/xvfb.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "support/process.hpp"

namespace test_support {

namespace {

support::Result<std::string> start_display(const std::filesystem::path& xvfb) {
  int fds[2];
  if (::pipe(fds) != 0) return support::fail("pipe failed");
  support::UniqueFd read_end(fds[0]);
  support::UniqueFd write_end(fds[1]);
  support::process::Options options;
  options.executable = xvfb;
  options.arguments = {
      "-displayfd", std::to_string(write_end.get()), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
  options.stderr_ = support::process::Stdio::null;
  options.keep_fds = {write_end.get()};
  options.die_with_parent = true;  // spawned from the main thread, which lives as long as the process
  auto child = TRY(support::process::spawn(options));
  write_end.reset();
  static std::optional<support::process::Child>* server = new std::optional<support::process::Child>();
  server->emplace(std::move(child));
  support::process::LineReader reader(std::move(read_end), 64);
  auto line = TRY(reader.next(std::chrono::seconds(20)));
  if (line.kind != support::process::LineReader::Kind::line || line.text.empty()) {
    return support::fail("Xvfb gave no display number");
  }
  return ":" + line.text;
}

}  // namespace

std::optional<std::filesystem::path> find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

support::Result<std::string> shared_display(const std::filesystem::path& xvfb) {
  static const support::Result<std::string> display = start_display(xvfb);
  return display;
}

}  // namespace test_support
