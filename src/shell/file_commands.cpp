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

constexpr std::string_view not_regular = "the source path is neither a regular file nor a symlink to a regular file";

support::Status copy_bytes(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(os_error(errno));
    }
    if (n == 0) return support::ok();
    TRY_STATUS(support::write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))));
  }
}

support::Status copy_contents(const std::string& from, const std::string& to) {
  TRY_STATUS(support::files::no_nul(from));
  TRY_STATUS(support::files::no_nul(to));
  // Only a regular file is opened: a named pipe, socket or device would block
  // the caller or act on opening. The open itself never waits (O_NONBLOCK), and
  // what was opened is checked again in case the path changed in between.
  struct stat src {};
  if (::stat(from.c_str(), &src) != 0) return support::fail(os_error(errno));
  if (S_ISDIR(src.st_mode)) return support::fail(os_error(EISDIR));
  if (!S_ISREG(src.st_mode)) return support::fail(std::string(not_regular));
  support::UniqueFd source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (source.get() < 0) return support::fail(os_error(errno));
  struct stat opened {};
  if (::fstat(source.get(), &opened) != 0) return support::fail(os_error(errno));
  if (!S_ISREG(opened.st_mode)) return support::fail(std::string(not_regular));
  const int flags = ::fcntl(source.get(), F_GETFL);
  if (flags < 0 || ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return support::fail(os_error(errno));

  // The target itself (not what a link there names) being the source: nothing to do.
  struct stat dst {};
  if (::lstat(to.c_str(), &dst) == 0 && dst.st_dev == opened.st_dev && dst.st_ino == opened.st_ino)
    return support::ok();
  // The copy is written beside the target and renamed over it: a crash leaves
  // the old file whole, and a link at the target is replaced, not written through.
  return support::files::replace_atomic(to, opened.st_mode & 07777,
                                        [&](int fd) { return copy_bytes(source.get(), fd); });
}

}  // namespace

support::Status open_path(platform::workspace::Workspace& workspace, const std::string& path,
                          const std::optional<std::string>& app_name) {
  if (auto checked = support::files::no_nul(path); !checked)
    return support::fail("Failed to open path: " + checked.error());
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

support::Result<std::string> resolve_app_path(const std::string& app_name) {
  if (app_name.find('\0') != std::string::npos)
    return support::fail("Invalid application name: it contains a NUL character");
  return app_name;
}

support::Result<std::string> wsl_path(const std::string& path, std::optional<WslPathMode>) {
  if (auto checked = support::files::no_nul(path); !checked) return support::fail("Invalid path: " + checked.error());
  return path;
}

namespace command {

support::Status copy_file_to(std::string from, std::string to) { return file_commands::copy_file_to(from, to); }

bool check_app_exists(commands::State<platform::Facilities> facilities, std::string app_name) {
  return file_commands::check_app_exists(*facilities->tools, AppSearch::system(), app_name);
}

support::Result<std::optional<std::string>> resolve_app_path(std::string app_name) {
  return TRY(file_commands::resolve_app_path(app_name));
}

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
