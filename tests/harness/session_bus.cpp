#include "tests/harness/session_bus.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/harness/daemon.hpp"

namespace test_support {

namespace {

support::Result<std::string> start_session_bus(const std::filesystem::path& dbus_daemon) {
  support::process::Options options;
  options.executable = dbus_daemon;
  options.environment = TRY(environment_with_own_runtime_folder());
  options.stdout_ = support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  auto address = TRY(start_daemon(
      std::move(options),
      [](int fd) {
        return std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(fd)};
      },
      4096, "dbus-daemon gave no address"));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return address;
}

}  // namespace

// A runtime folder of the bus's own: the accessibility bus that is started on
// it keeps its socket there, apart from those of other test processes (the
// launcher's socket name is the same in every process). Removed when the
// process ends.
support::Result<std::vector<std::string>> environment_with_own_runtime_folder() {
  std::string folder = (std::filesystem::temp_directory_path() / "orvella-bus-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return support::fail("no runtime folder for the session bus");
  static auto* kept = new std::vector<std::string>();
  if (kept->empty()) {
    std::atexit([] {
      for (const auto& made : *kept) {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
      }
    });
  }
  kept->push_back(folder);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with("XDG_RUNTIME_DIR=")) environment.emplace_back(*entry);
  environment.push_back("XDG_RUNTIME_DIR=" + folder);
  return environment;
}

std::optional<std::filesystem::path> find_dbus_daemon() { return find_on_path("dbus-daemon"); }

support::Result<std::string> shared_session_bus(const std::filesystem::path& dbus_daemon) {
  static const support::Result<std::string> address = start_session_bus(dbus_daemon);
  return address;
}

}  // namespace test_support
