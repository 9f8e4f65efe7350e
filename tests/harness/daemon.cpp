/*
 * Looks executables up on PATH and starts long-lived daemons that report readiness as one line on
 * a pipe. The parent keeps the read end and the child gets the number of the write end, so the
 * line is both the result and the sign that the daemon is up.
 */
#include "tests/harness/daemon.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace test_support {

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // With PATH "/a:/b" the first pass tries /a/name and leaves "/b"; the second finds no colon,
    // takes the whole rest and ends the loop. An empty entry in the middle gives `name` alone,
    // relative to the current directory.
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

support::Result<std::string> start_daemon(support::process::Options options,
                                          const std::function<std::vector<std::string>(int fd)>& arguments,
                                          std::size_t line_limit, std::string_view silent) {
  int fds[2];
  if (::pipe(fds) != 0) return support::fail("pipe failed");
  support::UniqueFd read_end(fds[0]);
  support::UniqueFd write_end(fds[1]);
  options.arguments = arguments(write_end.get());
  options.keep_fds = {write_end.get()};
  options.die_with_parent = true;  // spawned from the main thread, which lives as long as the process
  auto child = TRY(support::process::spawn(options));
  // With this copy closed, the daemon's exit can end the read below early instead of using up the
  // 20 s.
  write_end.reset();
  // Kept (never destroyed) so that the daemon outlives every test of the process.
  static auto* daemons = new std::vector<support::process::Child>();
  daemons->push_back(std::move(child));
  support::process::LineReader reader(std::move(read_end), line_limit);
  auto line = TRY(reader.next(std::chrono::seconds(20)));
  if (line.kind != support::process::LineReader::Kind::line || line.text.empty())
    return support::fail(std::string(silent));
  return line.text;
}

}  // namespace test_support
