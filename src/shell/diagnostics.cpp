/*
 * Gathers facts about the application, its local service and the system into report.json, adds the
 * newest desktop logs, and zips both onto the Desktop. The run works in a staging folder that
 * lives only as long as the collect call, so the archive has to be finished before that call
 * returns. Trouble with a single fact or with the logs is recorded in the report, while trouble
 * with the private root, staging, the report file or the archive ends the run. Installation
 * details arrive through Environment, whose callbacks may be empty, and system access through
 * Facilities.
 */
#include "src/shell/diagnostics.hpp"

#include "support/ascii.hpp"
#include "support/utf8.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "host/app.hpp"
#include "src/config/context.hpp"
#include "src/config/identity.hpp"
#include "src/config/service_origins.hpp"
#include "support/files.hpp"
#include "src/shell/blocking_job.hpp"

// The build's identity, from the unit the build generates (src/CMakeLists.txt).
extern "C" const char orvella_build_commit[];
extern "C" const char orvella_build_id[];

namespace diagnostics {

namespace fs = std::filesystem;
using support::json::Json;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// File names on Linux can hold arbitrary bytes, while JSON text has to be valid UTF-8, hence the
// lossy conversion.
std::string path_text(const fs::path& path) { return support::utf8::lossy(path.native()); }

// Removes the staging folder with its contents whatever way the run ends.
class Staging {
 public:
  explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
  // Not copyable, because each copy would remove the same folder when it is destroyed.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    // The error_code overload keeps a failed removal from throwing out of the destructor;
    // leftovers are tolerated.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// The parent must already exist. mkdtemp replaces the six X characters in place, which is why the
// template is a mutable string, and creates the folder for its owner only.
support::Result<fs::path> make_staging(const fs::path& parent) {
  std::string templ = (parent / "orvella-diagnostics-XXXXXX").native();
  if (!::mkdtemp(templ.data())) return support::fail(support::files::os_error(errno));
  return fs::path(templ);
}

// A string in the variant is the reason there is no command to run. Either way the result is an
// object, so the report's entry is filled in both cases.
Json tool_or_reason(platform::tools::Tools& tools, const platform::system_info::ToolOrReason& tool,
                    std::chrono::milliseconds limit) {
  if (const auto* reason = std::get_if<std::string>(&tool)) return Json{{"error", *reason}};
  return output(tools, std::get<platform::tools::Command>(tool), limit);
}

// Each return path sets path, error, executable and size, so readers find the same keys whatever
// happened. The path is empty when it could not be determined, but is kept when only the stat call
// failed.
Json sidecar_report(const Environment& env) {
  Json out{{"logs", "desktop/ridavavoviz-desktop_*.log"},
           {"logs_description",
            "Live sidecar stderr is captured in the desktop logs. Standalone CLI log files are not collected."}};
  auto path = env.sidecar_path ? env.sidecar_path() : support::fail("the local service's path is unknown");
  if (!path) {
    out["path"] = "";
    out["error"] = path.error();
    out["executable"] = false;
    out["size"] = nullptr;
    return out;
  }
  out["path"] = path_text(*path);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    out["error"] = support::files::os_error(errno);
    out["executable"] = false;
    out["size"] = nullptr;
    return out;
  }
  out["error"] = nullptr;
  // A regular file with at least one execute bit: mode 0755 gives true and 0644 gives false. The
  // file type test rules out directories, which usually carry execute bits too.
  out["executable"] = S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  return out;
}

}  // namespace

// A command that ran but exited with a non-zero status is not an error here: its text is kept and
// success is false. The error key appears only when the run failed or timed out; a limit of 1500
// ms reads as "1.5 s".
Json output(platform::tools::Tools& tools, const platform::tools::Command& command, std::chrono::milliseconds limit) {
  const auto ran = tools.run(command, limit);
  if (!ran) return Json{{"error", ran.error()}};
  if (ran->timed_out)
    return Json{{"error", fmt::format("{} did not finish within {:g} s", command.program, limit.count() / 1000.0)}};
  return Json{{"stderr", std::string(support::ascii::trim(support::utf8::lossy(ran->err)))},
              {"stdout", std::string(support::ascii::trim(support::utf8::lossy(ran->out)))},
              {"success", ran->exit_status == 0}};
}

support::Status logs(const fs::path& logs_dir, const fs::path& desktop_dir, std::string_view prefix) {
  struct Log {
    fs::path path;
    std::pair<long long, long long> modified;  // seconds, nanoseconds
  };
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) {
    // A log folder that does not exist yet means nothing to collect, and desktop_dir is then not
    // created.
    if (ec == std::errc::no_such_file_or_directory) return support::ok();
    return support::fail(fmt::format("{}: {}", path_text(logs_dir), ec.message()));
  }
  std::vector<Log> found;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return support::fail(ec.message());
    const auto status = it->symlink_status(ec);
    if (ec) return support::fail(ec.message());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return support::fail(support::files::os_error(errno));
    const auto name = it->path().filename().native();
    // Neither status call above follows links, so a symbolic link with a matching name is skipped
    // instead of having its target copied.
    if (!fs::is_regular_file(status) || !name.starts_with(prefix) || it->path().extension() != ".log") continue;
    found.push_back({it->path(), {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}});
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // has to be picked up here.
  if (ec) return support::fail(ec.message());
  // Newest first, comparing seconds and then nanoseconds: {100, 5} comes before {100, 2}. Equal
  // times fall back to the path in descending order, which makes the selection repeatable.
  std::sort(found.begin(), found.end(), [](const Log& a, const Log& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path.compare(b.path) > 0;
  });

  fs::create_directories(desktop_dir, ec);
  if (ec) return support::fail(ec.message());
  for (std::size_t i = 0; i < found.size() && i < kLogsCollected; ++i) {
    const auto& source = found[i].path;
    fs::copy_file(source, desktop_dir / source.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) return support::fail(fmt::format("{}: {}", path_text(source), ec.message()));
  }
  return support::ok();
}

// Names the archive by local time plus the fraction of the second. At 1.5 s after the epoch the
// floor is 1 s and the fraction prints as 500000000; 5 ns prints as 000000005. Rounding down
// rather than towards zero keeps the fraction non-negative even before the epoch.
std::string archive_name(support::Clock::Wall when) {
  const auto since = when.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return fmt::format("orvella-diagnostics-{}-{:09}.zip", stamp, nanos);
}

support::Result<std::string> collect(const Environment& env, const Facilities& facilities) {
  // 1. Staging folder: inside the private volume while a profile has been opened.
  std::optional<fs::path> private_root;
  // An absent root falls back to temp_dir and log_dir, but a failed lookup ends the run instead of
  // placing the data outside the private volume.
  if (env.private_root) private_root = TRY(env.private_root());
  const Staging staging(TRY(make_staging(private_root ? *private_root / "tmp" : env.temp_dir)));

  // 2. Desktop logs; a failure is reported inside the report, and the run goes on.
  Json errors = Json::array();
  {
    auto logs_dir = private_root ? support::Result<fs::path>(*private_root / "logs")
                                 : (env.log_dir ? env.log_dir() : support::fail("the log directory is unknown"));
    support::Status collected = logs_dir ? logs(*logs_dir, staging.dir() / "desktop", kLogPrefix)
                                         : support::Status(support::fail(logs_dir.error()));
    if (!collected) errors.push_back("desktop: " + collected.error());
  }

  // 3–7. The report's facts.
  Json report;
  report["sidecar"] = sidecar_report(env);
  if (const auto translated = facilities.system.read_translated()) {
    report["rosetta_probe"] = Json{{"error", nullptr}, {"value", *translated}};
    report["rosetta_translated"] = *translated == 1;
  } else {
    report["rosetta_probe"] = Json{{"error", translated.error().text}, {"value", 0}};
    // ENOENT counts as a definite "not translated", while any other failure leaves the answer
    // null; rosetta_probe keeps the error text in both cases.
    report["rosetta_translated"] = translated.error().code == ENOENT ? Json(false) : Json(nullptr);
  }
  report["os_version"] = tool_or_reason(facilities.tools, facilities.system.os_version_tool(), env.tool_limit);
  report["build_id"] = env.build.build_id;
  report["bundle_id"] = env.build.bundle_id;
  report["channel"] = env.build.bundle_id == env.build.release_bundle_id ? "stable" : "local";
  report["commit"] = env.build.commit;
  report["console"] = env.build.console;
  report["cpu_arch"] = facilities.system.cpu_arch();
  report["errors"] = errors;
  report["os"] = facilities.system.os();
  report["version"] = env.build.version;
  if (auto exe = env.current_exe ? env.current_exe() : support::fail("the running executable is unknown"))
    report["entitlements"] =
        tool_or_reason(facilities.tools, facilities.system.entitlements_tool(*exe), env.tool_limit);
  else
    report["entitlements"] = Json{{"error", exe.error()}};

  // 8. report.json
  const auto text = TRY(support::json::dump(report, 2));
  support::files::WriteOptions options;
  options.private_file = false;
  // Has to land in the staging folder before zipping, since the archive is made from that folder's
  // contents.
  TRY_STATUS(support::files::write_atomic(staging.dir() / "report.json", text, options));

  // 9–11. The archive on the Desktop.
  const auto desktop = TRY(env.desktop_dir ? env.desktop_dir() : support::fail("the Desktop folder is unknown"));
  std::error_code ec;
  fs::create_directories(desktop, ec);
  if (ec) return support::fail(ec.message());
  const fs::path archive = desktop / archive_name(facilities.clock.wall_now());
  // A file already under that name is not ours to remove when the archive fails.
  const bool name_taken = fs::exists(fs::symlink_status(archive, ec));
  if (auto zipped = facilities.archiver.zip_folder(staging.dir(), archive); !zipped) {
    // Removes a partial archive only if the name was free beforehand; symlink_status makes even a
    // dangling link count as taken. The removal's own error is dropped so that the archiver's
    // reason is the one reported.
    if (!name_taken) fs::remove(archive, ec);
    const auto detail = support::json::dump(Json{{"error", zipped.error()}}).value_or("{}");
    return support::fail("Failed to create diagnostics archive: " + detail);
  }

  // 12. Show it.
  const auto shown_path = path_text(archive);
  // The archive stays on the Desktop when revealing fails, so the error names its path for the
  // user to find it.
  if (auto shown = facilities.workspace.reveal(archive.native()); !shown)
    return support::fail("Saved " + shown_path + ", but failed to reveal it: " + shown.error());
  return shown_path;
}

namespace {

// The local service executable ships beside the application's own.
constexpr std::string_view kSidecarName = "ridavavoviz-cli";

// Linux exposes the running program as a link under /proc, so the result does not depend on the
// working directory or on how the program was started.
support::Result<fs::path> running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return support::fail(ec.message());
  return path;
}

}  // namespace

// Fills in everything except private_root and tool_limit, which keep the values Environment starts
// with.
Environment default_environment(const host::App& app) {
  const auto& source = context::generated_source();
  Environment env;
  env.build = BuildFacts{
      .build_id = orvella_build_id,
      .bundle_id = std::string(source.identifier),
      .release_bundle_id = std::string(identity::app_identifier),
      .commit = orvella_build_commit,
      .console = std::string(service_origins::account_service_origin),
      .version = std::string(source.version),
  };
  // The callbacks hold copies of the directories, so they can run later on another thread without
  // reaching into app.
  env.log_dir = [dir = app.dirs().app_log]() -> support::Result<fs::path> { return dir; };
  env.desktop_dir = [dir = app.dirs().desktop]() -> support::Result<fs::path> { return dir; };
  env.current_exe = running_executable;
  env.sidecar_path = []() -> support::Result<fs::path> {
    return TRY(running_executable()).parent_path() / kSidecarName;
  };
  std::error_code ec;
  env.temp_dir = fs::temp_directory_path(ec);
  // The lookup fails, for example, when TMPDIR names something that is not a directory.
  if (ec) env.temp_dir = "/tmp";
  return env;
}

namespace command {

runtime::Task<support::Result<std::string>> collect_diagnostics(commands::State<platform::Facilities> facilities,
                                                                host::App& app) {
  // The environment is built before the job starts, so the pool thread does not use app. The
  // references handed to collect come from the captured facilities, which the job holds while it
  // runs.
  auto collect = [facilities, environment = default_environment(app)] {
    const auto& f = *facilities;
    return diagnostics::collect(environment, {*f.system_info, *f.archiver, *f.workspace, *f.clock, *f.tools});
  };
  auto job = blocking_job::off_the_runtime(std::move(collect), blocking_job::job_failed);
  co_return co_await std::move(job);
}

}  // namespace command

}  // namespace diagnostics
