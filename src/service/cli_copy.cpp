#include "src/service/cli_copy.hpp"

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "src/service/cli.hpp"
#include "src/config/context.hpp"
#include "support/ascii.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace cli {

namespace {

namespace log = support::log;
namespace fs = std::filesystem;
constexpr std::string_view kRootTarget = "ridavavoviz_lib";
constexpr std::string_view kInstallDir = ".ovedu/bin";
constexpr std::string_view kInstallName = "orvellaedu-core";
constexpr std::string_view kScriptName = "ridavavoviz-install.sh";
constexpr std::size_t kMaxOutput = 256 * 1024;

// Local only: it copies the executable it is given and never downloads. The
// folder in the search-path line is quoted, so a home folder with spaces or
// shell characters stays one word.
constexpr std::string_view kScript = R"script(#!/usr/bin/env bash
# Orvella Edu local-only installer: takes the local service binary shipped with
# the desktop application as its sidecar, links it into the user's PATH and
# never downloads anything.
set -euo pipefail

RED='\033[0;31m'
GREEN='\033[0;32m'
MUTED='\033[0;90m'
NC='\033[0m'

binary_path=""
install_dir=".ridavavoviz/bin"
name="ridavavoviz"

while [[ $# -gt 0 ]]; do
  case "$1" in
    -d|--dir)
      install_dir="${2:-}"
      shift 2 || shift
      ;;
    -n|--name)
      name="${2:-}"
      shift 2 || shift
      ;;
    -b|--binary)
      if [[ -n "${2:-}" ]]; then
        binary_path="$2"
        shift 2
      else
        echo -e "${RED}Error: --binary requires a path argument${NC}"
        exit 1
      fi
      ;;
    *)
      echo -e "${RED}Error: unknown argument '$1' (only --binary <path> is supported)${NC}"
      exit 1
      ;;
  esac
done

if [[ -z "$binary_path" ]]; then
  echo -e "${RED}Error: --binary <path> is required${NC}"
  exit 1
fi
if [[ ! -f "$binary_path" ]]; then
  echo -e "${RED}Error: Binary not found at ${binary_path}${NC}"
  exit 1
fi

target_dir="$HOME/$install_dir"
mkdir -p "$target_dir"
cp -f "$binary_path" "$target_dir/$name"
chmod 755 "$target_dir/$name"
echo -e "${GREEN}Installed ${name} to ${target_dir}/${name}${NC}"

quoted_dir=$(printf '%q' "$target_dir")
shell_file=""
path_line=""
case "$(basename "${SHELL:-}")" in
  fish)
    shell_file="$HOME/.config/fish/config.fish"
    path_line="fish_add_path $quoted_dir"
    ;;
  zsh)
    shell_file="$HOME/.zshrc"
    path_line="export PATH=$quoted_dir:\$PATH"
    ;;
  bash)
    shell_file="$HOME/.bashrc"
    path_line="export PATH=$quoted_dir:\$PATH"
    ;;
  *)
    echo -e "${MUTED}Add ${target_dir} to your PATH manually.${NC}"
    ;;
esac

if [[ -n "$shell_file" ]]; then
  [[ -e "$shell_file" ]] || touch "$shell_file"
  if ! grep -Fq -- "$path_line" "$shell_file"; then
    printf '\n%s\n' "$path_line" >> "$shell_file"
    echo -e "${MUTED}Added ${target_dir} to PATH in ${shell_file}${NC}"
  fi
fi

echo -e "${MUTED}Restart your shell or run: export PATH=${quoted_dir}:\$PATH${NC}"
exit 0
)script";

// Installations requested by the page and by the start-up sync never overlap.
std::mutex install_mutex;

struct PrivateFolder {
  fs::path path;
  ~PrivateFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);  // a failure to delete is ignored
  }
};

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view install_script() { return kScript; }

std::optional<fs::path> get_cli_install_path() {
  const char* home = std::getenv("HOME");
  if (!home || !support::utf8::valid(home)) return std::nullopt;
  return fs::path(home) / kInstallDir / kInstallName;
}

support::Result<std::string> install_cli_from(const fs::path& source) {
  std::lock_guard serial(install_mutex);
  if (!exists_following_links(source)) return support::fail("Sidecar binary not found");

  std::error_code ec;
  auto temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  std::string pattern = (temp / "orvella-install-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    return support::fail("Failed to write install script: " + support::files::os_error(errno));
  }
  PrivateFolder folder{pattern};  // mkdtemp makes it 0700
  const auto script = folder.path / kScriptName;
  if (auto written = support::files::write_atomic(script, kScript); !written)
    return support::fail("Failed to write install script: " + written.error());
  if (::chmod(script.c_str(), 0700) != 0)
    return support::fail("Failed to set script permissions: " + support::files::os_error(errno));

  support::process::Options options;
  options.executable = script;
  options.arguments = {"--binary", source.string(),          "--dir", std::string(kInstallDir),
                       "--name",   std::string(kInstallName)};
  options.new_process_group = true;
  auto ran = support::process::run(options, kInstallLimit, kMaxOutput);
  if (!ran) return support::fail("Failed to run install script: " + ran.error());
  if (ran->timed_out) return support::fail("Install script failed: it did not finish within 60 seconds");
  if (!ran->status.success()) return support::fail("Install script failed: " + support::utf8::lossy(ran->stderr_text));
  const auto target = get_cli_install_path();
  if (!target) return support::fail("Could not determine install path");
  return support::utf8::lossy(target->string());
}

support::Result<std::string> install_cli() { return install_cli_from(TRY(get_sidecar_path())); }

runtime::Task<support::Result<std::string>> install_cli_command(host::App&) {
  std::string failure;
  try {
    auto job = runtime::blocking([] { return install_cli(); });
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return support::fail("Failed to run install script: " + failure);
}

SyncOutcome sync_cli(const std::optional<fs::path>& installed, const fs::path& source, std::string_view app_version) {
  if (!installed || !exists_following_links(*installed)) {
    log::info(kLogTarget, "No CLI installation found, skipping sync");
    return SyncOutcome::none_installed;
  }
  auto failed = [](const std::string& error) {
    log::error(kRootTarget, "Failed to sync CLI: " + error);
    return SyncOutcome::failed;
  };
  support::process::Options options;
  options.executable = *installed;
  options.arguments = {"--version"};
  options.new_process_group = true;
  const auto ran = support::process::run(options, kVersionLimit, kMaxOutput);
  if (!ran) return failed("Failed to get CLI version: " + ran.error());
  if (ran->timed_out) return failed("Failed to get CLI version: it did not answer within 5 seconds");
  if (!ran->status.success()) return failed("Failed to get CLI version");
  const auto text = std::string(support::ascii::trim(support::utf8::lossy(ran->stdout_text)));
  const auto copy = context::parse_semver(text);
  if (!copy) return failed("Failed to parse CLI version '" + text + "': " + copy.error());
  const auto own = context::parse_semver(app_version);
  if (!own) return failed("Failed to parse app version '" + std::string(app_version) + "': " + own.error());
  // Build metadata has no precedence: an equal version never reinstalls.
  if (context::compare(*copy, *own) >= 0) {
    log::info(kLogTarget, "CLI is up to date, skipping sync", {{"cli_version", text}, {"app_version", app_version}});
    return SyncOutcome::up_to_date;
  }
  log::info(kLogTarget, "CLI is older than app version, syncing",
            {{"cli_version", text}, {"app_version", app_version}});
  const auto synced = install_cli_from(source);
  if (!synced) return failed(synced.error());
  log::info(kLogTarget, "Synced installed CLI");
  return SyncOutcome::synced;
}

void spawn_cli_sync_task(host::App&) {
  runtime::spawn(
      []() -> runtime::Task<void> {
        auto job = runtime::blocking([] {
          const auto source = get_sidecar_path();
          if (!source) {
            log::error(kRootTarget, "Failed to sync CLI: " + source.error());
            return;
          }
          (void)sync_cli(get_cli_install_path(), *source, context::generated_source().version);
        });
        co_await std::move(job);
      },
      "cli-sync");
}

}  // namespace cli
