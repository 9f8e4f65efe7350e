#include "tests/harness/session_bus.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/process.hpp"

namespace test_support {

namespace {

// A runtime folder of the bus's own: the accessibility bus that is started on
// it keeps its socket there, apart from those of other test processes (the
// launcher's socket name is the same in every process). Removed when the
// process ends.
support::Result<std::string> bus_runtime_folder() {
  std::string folder = (std::filesystem::temp_directory_path() / "orvella-bus-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return support::fail("no runtime folder for the session bus");
  static std::string* kept = new std::string(folder);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(*kept, ignored);
  });
  return folder;
}

support::Result<std::string> start_session_bus(const std::filesystem::path& dbus_daemon) {
  const auto runtime = TRY(bus_runtime_folder());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with("XDG_RUNTIME_DIR=")) environment.emplace_back(*entry);
  environment.push_back("XDG_RUNTIME_DIR=" + runtime);
  int fds[2];
  if (::pipe(fds) != 0) return support::fail("pipe failed");
  support::UniqueFd read_end(fds[0]);
  support::UniqueFd write_end(fds[1]);
  support::process::Options options;
  options.executable = dbus_daemon;
  options.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(write_end.get())};
  options.environment = environment;
  options.stdout_ = support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  options.keep_fds = {write_end.get()};
  options.die_with_parent = true;  // spawned from the main thread, which lives as long as the process
  auto child = TRY(support::process::spawn(options));
  write_end.reset();
  static std::optional<support::process::Child>* daemon = new std::optional<support::process::Child>();
  daemon->emplace(std::move(child));
  support::process::LineReader reader(std::move(read_end), 4096);
  auto line = TRY(reader.next(std::chrono::seconds(20)));
  if (line.kind != support::process::LineReader::Kind::line || line.text.empty())
    return support::fail("dbus-daemon gave no address");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", line.text.c_str(), 1);
  return line.text;
}

}  // namespace

std::optional<std::filesystem::path> find_dbus_daemon() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "dbus-daemon";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

support::Result<std::string> shared_session_bus(const std::filesystem::path& dbus_daemon) {
  static const support::Result<std::string> address = start_session_bus(dbus_daemon);
  return address;
}

}  // namespace test_support
