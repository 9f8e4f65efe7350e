#include "src/shell/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/fd.hpp"
#include "support/files.hpp"
#include "src/shell/blocking_job.hpp"

namespace file_commands {

namespace fs = std::filesystem;

namespace {

using support::files::os_error;

support::Status copy_contents(const std::string& from, const std::string& to) {
  support::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return support::fail(os_error(errno));
  struct stat src {};
  if (::fstat(source.get(), &src) != 0) return support::fail(os_error(errno));
  if (S_ISDIR(src.st_mode)) return support::fail(os_error(EISDIR));
  if (!S_ISREG(src.st_mode))
    return support::fail("the source path is neither a regular file nor a symlink to a regular file");

  // Opening the destination with O_TRUNC would empty the source when both name
  // the same file; such a copy has nothing to do.
  struct stat dst {};
  if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return support::ok();

  const mode_t mode = src.st_mode & 07777;
  support::UniqueFd dest(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (dest.get() < 0) return support::fail(os_error(errno));
  if (::fchmod(dest.get(), mode) != 0) return support::fail(os_error(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(os_error(errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(dest.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return support::fail(os_error(errno));
      }
      done += w;
    }
  }
  if (::close(dest.release()) != 0) return support::fail(os_error(errno));
  return support::ok();
}

}  // namespace

support::Status open_path(platform::workspace::Workspace& workspace, const std::string& path,
                          const std::optional<std::string>& app_name) {
  if (!app_name) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return support::fail("Failed to open path: " + os_error(errno));
  }
  if (auto started = workspace.open(path, app_name); !started)
    return support::fail("Failed to open path: " + started.error());
  return support::ok();
}

support::Status copy_file_to(const std::string& from, const std::string& to) {
  if (auto copied = copy_contents(from, to); !copied) return support::fail("Failed to copy file: " + copied.error());
  return support::ok();
}

AppSearch AppSearch::system() {
  AppSearch search;
  search.candidates = [](const std::string& name) {
    std::vector<fs::path> out{"/usr/share/applications/" + name + ".desktop",
                              "/usr/local/share/applications/" + name + ".desktop"};
    if (const char* home = std::getenv("HOME"); home && *home)
      out.push_back(fs::path(home) / ".local/share/applications" / (name + ".desktop"));
    return out;
  };
  return search;
}

bool check_app_exists(platform::tools::Tools& tools, const AppSearch& search, const std::string& app_name) {
  // The name never becomes an option of `which`, nor a path of its own.
  if (app_name.empty() || app_name.starts_with('-') || app_name.find('/') != std::string::npos ||
      app_name.find('\0') != std::string::npos)
    return false;
  if (search.candidates) {
    for (const auto& candidate : search.candidates(app_name)) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) return true;
    }
  }
  const auto ran = tools.run({search.which_program, {app_name}}, search.which_limit);
  return ran && !ran->timed_out && ran->exit_status == 0;
}

std::string resolve_app_path(const std::string& app_name) { return app_name; }

std::string wsl_path(const std::string& path, std::optional<WslPathMode>) { return path; }

namespace command {

support::Status copy_file_to(std::string from, std::string to) { return file_commands::copy_file_to(from, to); }

bool check_app_exists(commands::State<platform::Facilities> facilities, std::string app_name) {
  return file_commands::check_app_exists(*facilities->tools, AppSearch::system(), app_name);
}

std::optional<std::string> resolve_app_path(std::string app_name) { return file_commands::resolve_app_path(app_name); }

// The mode is decoded (and checked) by the dispatcher but not consulted: paths
// are the same on both sides here.
support::Result<std::string> wsl_path(std::string path, std::optional<WslPathMode> mode) {
  return file_commands::wsl_path(path, mode);
}

support::Status open_path(commands::State<platform::Facilities> facilities, host::App&, std::string path,
                          std::optional<std::string> app_name) {
  return file_commands::open_path(*facilities->workspace, path, app_name);
}

}  // namespace command

}  // namespace file_commands
