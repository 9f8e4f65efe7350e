/*
 * Cuts lines out of a descriptor's byte stream: a line already buffered is returned first, even
 * with no time left; otherwise poll and read add bytes until the deadline.
 */
#include "tests/harness/fd_lines.hpp"

#include <poll.h>
#include <unistd.h>

namespace test_support {

std::optional<std::string> read_line_within(int fd, std::string& pending, std::chrono::milliseconds wait) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + wait;
  for (;;) {
    if (const auto feed = pending.find('\n'); feed != std::string::npos) {
      auto line = pending.substr(0, feed);
      pending.erase(0, feed + 1);
      return line;
    }
    const auto left = duration_cast<milliseconds>(until - steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd watch{fd, POLLIN, 0};
    // A time-out or interrupted poll goes round again, where the deadline check decides.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const auto got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace test_support
