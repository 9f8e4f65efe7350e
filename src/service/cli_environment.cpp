/*
 * Collects environment variables from several sources and folds them into the block a child
 * process gets. The path starts at launcher_of and own_values, which gather the sources;
 * layered_environment queues their pairs in order and merge_shell_env lays them over the shell's
 * map. child_environment then applies that map to the inherited entries and does the removals, so
 * it has to run last. The shell probe behind load_shell_env can block for seconds, and its one
 * result is shared by the whole process.
 */
#include "src/service/cli_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "host/app.hpp"
#include "src/service/scrub.hpp"
#include "src/service/gateway_recovery.hpp"
#include "src/guards/profile.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace cli {

namespace {

namespace log = support::log;
constexpr std::size_t kMaxProbeOutput = 16 * 1024 * 1024;
constexpr std::array<std::string_view, 2> kAddresses{"ORVELLA_CONSOLE_URL", "ORVELLA_AI_GATEWAY_URL"};

// A variable that is set but empty comes back as an empty string, not as nothing, so a caller that
// treats empty as unset has to test for it, as layered_environment does for the proxy values.
std::optional<std::string> own_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !support::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path user_shell() { return own_variable("SHELL").value_or("/bin/sh"); }

EnvMap parse_shell_env(std::string_view output) {
  const std::string text = support::utf8::lossy(output);
  EnvMap out;
  std::size_t start = 0;
  // The bound is inclusive, so output ending in NUL gives one last empty piece, which is skipped.
  // "A=1", NUL, "B=x=y", NUL is 10 bytes: A becomes "1", B becomes "x=y" because only the first
  // "=" splits, and the pass at start 10 adds nothing.
  while (start <= text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + start, end - start);
    const auto eq = piece.find('=');
    if (!piece.empty() && eq != std::string_view::npos && eq > 0) {
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

Probe probe_shell_env(const std::filesystem::path& shell, std::string_view mode, std::chrono::milliseconds limit) {
  support::process::Options options;
  options.executable = shell;
  // With -0 each entry ends in NUL instead of a newline, so a value that itself contains newlines
  // stays in one piece.
  options.arguments = {std::string(mode), "-c", "env -0"};
  options.new_process_group = true;  // a time-out also ends what the shell started
  auto ran = support::process::run(options, limit, kMaxProbeOutput);
  if (!ran) {
    log::debug(kLogTarget, "Shell env probe failed",
               {{"shell", shell.string()}, {"mode", mode}, {"error", ran.error()}});
    return ProbeFailed{};
  }
  // Tested before the exit status: a killed shell has no successful status and would otherwise
  // count as ProbeFailed, which makes load_shell_env_uncached try again.
  if (ran->timed_out) return ProbeTimedOut{};
  if (!ran->status.success()) {
    log::debug(kLogTarget, "Shell env probe exited with non-zero status", {{"shell", shell.string()}, {"mode", mode}});
    return ProbeFailed{};
  }
  auto env = parse_shell_env(ran->stdout_text);
  if (env.empty()) {
    log::debug(kLogTarget, "Shell env probe returned empty env", {{"shell", shell.string()}, {"mode", mode}});
    return ProbeFailed{};
  }
  return env;
}

std::optional<EnvMap> load_shell_env_uncached(const std::filesystem::path& shell, std::chrono::milliseconds limit) {
  std::string name = shell.filename().string();
  if (name.empty() || !support::utf8::valid(name)) name = shell.string();
  name = support::ascii::lowered(name);
  // The suffix test catches a backslash path such as "C:\tools\nu.exe", which POSIX takes as a
  // single file name, so the comparisons with the bare name miss it.
  if (name == "nu" || name == "nu.exe" || support::ascii::lowered(shell.string()).ends_with("\\nu.exe")) {
    log::debug(kLogTarget, "Skipping shell env probe for nushell", {{"shell", shell.string()}});
    return std::nullopt;
  }
  auto first = probe_shell_env(shell, "-il", limit);
  if (auto* env = std::get_if<EnvMap>(&first)) {
    log::info(kLogTarget, "Loaded shell environment with -il", {{"shell", shell.string()}, {"env_count", env->size()}});
    return std::move(*env);
  }
  // A shell that hangs once is not asked again, since the second probe could block the start for
  // another full limit.
  if (std::holds_alternative<ProbeTimedOut>(first)) {
    log::warn(kLogTarget, "Interactive shell env probe timed out", {{"shell", shell.string()}});
    return std::nullopt;
  }
  auto second = probe_shell_env(shell, "-l", limit);
  if (auto* env = std::get_if<EnvMap>(&second)) {
    log::info(kLogTarget, "Loaded shell environment with -l", {{"shell", shell.string()}, {"env_count", env->size()}});
    return std::move(*env);
  }
  log::warn(kLogTarget, "Falling back to app environment", {{"shell", shell.string()}});
  return std::nullopt;
}

const std::optional<EnvMap>& load_shell_env(const std::filesystem::path& shell) {
  static std::once_flag once;
  static std::optional<EnvMap> SHELL_ENV;
  // A probe that gave nothing is cached as well, and `shell` matters only in the first call.
  // Threads arriving meanwhile wait here until that probe ends.
  std::call_once(once, [&] { SHELL_ENV = load_shell_env_uncached(shell); });
  return SHELL_ENV;
}

Launcher launcher_of(host::App& app) {
  if (auto registered = app.try_state<Launcher>()) return *registered;
  // Without the application's launcher no layer of the neighbours can be
  // read: a start fails rather than run without the student's variables.
  Launcher l;
  // layered_environment asks for this layer first, so the error returns before the shell is
  // probed.
  l.education = [](host::App&) -> support::Result<Pairs> { return support::fail(std::string(kNoLauncher)); };
  l.profile_opened = [] { return private_storage::PROFILE.is_set(); };
  l.private_volume = []() -> support::Result<Pairs> { return support::fail(std::string(kNoLauncher)); };
  l.shell_environment = [] { return load_shell_env(user_shell()); };
  return l;
}

OwnValues own_values(host::App& app) {
  OwnValues own;
  own.gateway_secret = std::string(gateway_recovery::secret().expose());
  own.app_local_data = support::utf8::lossy(app.dirs().app_data.string());
  own.parent_pid = std::to_string(::getpid());
  own.no_proxy_upper = own_variable("NO_PROXY");
  own.no_proxy_lower = own_variable("no_proxy");
  own.own_variable = own_variable;
  return own;
}

EnvMap merge_shell_env(const std::optional<EnvMap>& shell, const Pairs& pairs) {
  EnvMap map = shell.value_or(EnvMap{});
  for (const auto& [name, value] : pairs) map[name] = value;
  // Erased after the pairs are laid down, so neither the shell nor a pair can bring an address
  // back. Inherited ones are not in this map; child_environment removes those.
  for (const auto name : kAddresses) map.erase(std::string(name));
  return map;
}

support::Result<EnvMap> layered_environment(const Launcher& launcher, host::App& app, const OwnValues& own,
                                            const std::optional<std::string>& gateway_token, const Pairs& extra) {
  Pairs pairs{
      {"ORVELLA_NATIVE_GATEWAY_SECRET", own.gateway_secret},
      {"RIDAVAVOVIZ_EXPERIMENTAL_ICON_DISCOVERY", "true"},
      {"RIDAVAVOVIZ_EXPERIMENTAL_FILEWATCHER", "true"},
      {"RIDAVAVOVIZ_CLIENT", "desktop"},
      {"XDG_STATE_HOME", own.app_local_data},
      {"ORVELLA_LOCAL_MODE", "true"},
      {"ORVELLA_PARENT_PID", own.parent_pid},
  };
  if (own.no_proxy_upper && !own.no_proxy_upper->empty()) pairs.emplace_back("NO_PROXY", *own.no_proxy_upper);
  if (own.no_proxy_lower && !own.no_proxy_lower->empty()) pairs.emplace_back("no_proxy", *own.no_proxy_lower);
  if (gateway_token) {
    pairs.emplace_back("ORVELLA_GATEWAY_TOKEN", *gateway_token);
    pairs.emplace_back("ORVELLA_AI_GATEWAY_BILLING", "trusted");
  }
  // Placed after the fixed pairs, so `extra` can replace any of them, while the education and
  // volume pairs added below can in turn replace `extra`.
  pairs.insert(pairs.end(), extra.begin(), extra.end());

  auto education = TRY(launcher.education(app));
  pairs.insert(pairs.end(), education.begin(), education.end());
  // Read once, so the volume pairs and the legacy names below always follow the same answer.
  const bool opened = launcher.profile_opened();
  if (opened) {
    auto volume = TRY(launcher.private_volume());
    pairs.insert(pairs.end(), volume.begin(), volume.end());
  }
  std::erase_if(pairs, [](const auto& pair) {
    return std::find(kAddresses.begin(), kAddresses.end(), pair.first) != kAddresses.end();
  });

  const auto shell = launcher.shell_environment();
  if (opened) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> legacy{{
        {"XDG_DATA_HOME", "ORVELLA_LEGACY_DATA_HOME"},
        {"XDG_CONFIG_HOME", "ORVELLA_LEGACY_CONFIG_HOME"},
        {"XDG_CACHE_HOME", "ORVELLA_LEGACY_CACHE_HOME"},
    }};
    // Values come from the shell's map, then from this process, not from `pairs`, where an earlier
    // layer may have set the same XDG name. With XDG_DATA_HOME=/home/a/data in the shell,
    // ORVELLA_LEGACY_DATA_HOME gets that path; a name found in neither place adds nothing.
    for (const auto& [source, target] : legacy) {
      std::optional<std::string> value;
      if (shell && !shell->empty()) {
        if (const auto it = shell->find(std::string(source)); it != shell->end()) value = it->second;
      }
      if (!value && own.own_variable) value = own.own_variable(source);
      if (value) pairs.emplace_back(std::string(target), *value);
    }
  }
  return merge_shell_env(shell, pairs);
}

namespace {
// Drops every "NAME=" entry of `environment`.
void remove_variable(std::vector<std::string>& environment, std::string_view name) {
  // The length test keeps the index in range, and the "=" test protects longer names: removing
  // "AB" drops "AB=1" but keeps "ABC=1".
  std::erase_if(environment, [name](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  });
}
}  // namespace

void scrub(std::vector<std::string>& environment) {
  for (const auto name : scrub_list) remove_variable(environment, name);
}

// Setting comes before removing, so a listed name goes even when the shell or a layer supplied it.
// The map can only add or replace, which is why inherited names need removing here.
std::vector<std::string> child_environment(std::vector<std::string> inherited, const EnvMap& map) {
  for (const auto& [name, value] : map) support::process::set_variable(inherited, name, value);
  for (const auto name : kAddresses) remove_variable(inherited, name);
  remove_variable(inherited, "ORVELLA_EDU_TASK_IDENTITY");
  scrub(inherited);
  return inherited;
}

}  // namespace cli
