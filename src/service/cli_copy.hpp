// The command-line copy of the local service: "orvellaedu-core" in
// ~/.ovedu/bin, installed on request by a small local-only bash script that
// copies the shipped executable and adds its folder to the user's shell
// search path, and refreshed at start-up when it is older than the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace cli {

inline constexpr std::chrono::seconds kInstallLimit{60};
inline constexpr std::chrono::seconds kVersionLimit{5};

// HOME/.ovedu/bin/orvellaedu-core; none without a valid HOME.
std::optional<std::filesystem::path> get_cli_install_path();

// The embedded installer script.
std::string_view install_script();

// Installs `source` as the copy: the script runs from a private folder of its
// own, one installation at a time, within kInstallLimit. Blocking.
support::Result<std::string> install_cli_from(const std::filesystem::path& source);
// The same for the executable shipped beside the application.
support::Result<std::string> install_cli();

// The command: the installation on the blocking pool.
runtime::Task<support::Result<std::string>> install_cli_command(host::App& app);

// What the start-up sync decided (logged; returned for tests).
enum class SyncOutcome { none_installed, up_to_date, synced, failed };
// Compares the copy at `installed` with `app_version` and reinstalls it from
// `source` when it is older. Blocking; every problem is logged, never raised.
SyncOutcome sync_cli(const std::optional<std::filesystem::path>& installed, const std::filesystem::path& source,
                     std::string_view app_version);

}  // namespace cli
