// The environment every start of the local service receives, built in layers:
// the application's own environment (inherited), the user's login-shell
// environment (probed once per process), the application's own variables, the
// education variables, the private-volume variables once a private profile was
// opened, and the user's own XDG folders under legacy names. A later layer
// replaces an earlier value; last, fixed names are removed, also when they
// would only be inherited.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace host {
class App;
}

namespace cli {

// The log target of the local service's command-line lines.
inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::cli";

using Pairs = std::vector<std::pair<std::string, std::string>>;
using EnvMap = std::map<std::string, std::string>;

// ---- the login shell ------------------------------------------------------------

inline constexpr std::chrono::milliseconds kShellProbeLimit{5000};

struct ProbeTimedOut {};
struct ProbeFailed {};
using Probe = std::variant<EnvMap, ProbeTimedOut, ProbeFailed>;

// The shell named by SHELL, else "/bin/sh".
std::filesystem::path user_shell();

// Runs `shell mode -c "env -0"` in a group of its own, reading its output while
// it runs; at `limit` the group is killed and the answer is a time-out.
Probe probe_shell_env(const std::filesystem::path& shell, std::string_view mode,
                      std::chrono::milliseconds limit = kShellProbeLimit);
// NUL-separated NAME=value entries; entries without "=" or with an empty name
// are skipped, a later entry replaces an earlier one.
EnvMap parse_shell_env(std::string_view output);
// "-il", then "-l" unless the first timed out; nothing for nushell.
std::optional<EnvMap> load_shell_env_uncached(const std::filesystem::path& shell,
                                              std::chrono::milliseconds limit = kShellProbeLimit);
// The process-wide cached result (filled at the first call, never refilled).
const std::optional<EnvMap>& load_shell_env(const std::filesystem::path& shell);

// ---- the layers -------------------------------------------------------------------

// Where the layers come from: the application's neighbours (registered by its
// set-up, src/app), or a test's stand-ins, registered as a managed state
// before the first start.
struct Launcher {
  std::function<support::Result<Pairs>(host::App&)> education;
  std::function<bool()> profile_opened;
  std::function<support::Result<Pairs>()> private_volume;
  std::function<std::optional<EnvMap>()> shell_environment;
};
inline constexpr std::string_view kNoLauncher = "The local service's launcher is not set up";
// The registered Launcher, else one whose neighbour layers fail with kNoLauncher.
Launcher launcher_of(host::App& app);

// The application's own values that the first layer uses.
struct OwnValues {
  std::string gateway_secret;
  std::string app_local_data;
  std::string parent_pid;
  std::optional<std::string> no_proxy_upper;                                 // NO_PROXY
  std::optional<std::string> no_proxy_lower;                                 // no_proxy
  std::function<std::optional<std::string>(std::string_view)> own_variable;  // getenv, valid UTF-8 only
};
OwnValues own_values(host::App& app);

// Steps one to six: the environment map set on top of the inherited environment.
support::Result<EnvMap> layered_environment(const Launcher& launcher, host::App& app, const OwnValues& own,
                                            const std::optional<std::string>& gateway_token, const Pairs& extra);
// Start from the login-shell map, lay the pairs over it in order, drop the two
// console and gateway addresses.
EnvMap merge_shell_env(const std::optional<EnvMap>& shell, const Pairs& pairs);
// The child's whole environment: `inherited` with every entry of `map` set,
// then the removals (the console and gateway addresses, the task identity and
// the education scrub list).
std::vector<std::string> child_environment(std::vector<std::string> inherited, const EnvMap& map);

}  // namespace cli
