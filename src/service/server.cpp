#include "src/service/server.hpp"

#include <filesystem>

#include "host/app.hpp"

namespace server {

namespace {
constexpr std::string_view kUnavailable = "EDU_UNAVAILABLE";
}

runtime::Task<support::Status> setup_server_connection(Connection connection) {
  connection.server_ready.set(support::fail(std::string(kUnavailable)));
  co_return support::fail(std::string(kUnavailable));
}

bool sqlite_file_exists(const host::App& app) {
  std::error_code ec;
  return std::filesystem::exists(app.dirs().app_data / "ridavavoviz.db", ec);
}

namespace command {

support::Result<WslConfig> get_wsl_config(host::App&) { return WslConfig{.enabled = false}; }

}  // namespace command

}  // namespace server
