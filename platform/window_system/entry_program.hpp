// Whether a process runs the program of a desktop entry, by what the kernel
// says it runs: the executable behind /proc/<pid>/exe and, for an interpreter,
// the script its command line names. A window's class or application id only
// names the entry a window claims; this decides whether the claim holds.
//
// The entry's programs are its TryExec and the program of its Exec (past an
// `env NAME=VALUE …` prefix), each resolved on PATH when it has no slash and
// through its links. A process runs one when:
// - its executable is that file (the same device and inode; or, once the
//   running file was deleted by an update, the file now at the path it ran
//   from);
// - the program is an interpreter (sh, python3, perl, …) named with a script
//   (`Exec=python3 /usr/share/app/app.py`): the process runs that interpreter
//   and the first argument after its own name is that script;
// - the program is a script ("#!"): the process runs the script's interpreter
//   on it (the argument after the interpreter's name, past the "#!" line's one
//   argument, is the script), or runs a program the script execs, as the
//   launchers of browsers and office suites do: a line `exec PROGRAM …` whose
//   PROGRAM is written out, or built from variables the script sets to written
//   values (`LIBDIR=/usr/lib/app` … `exec "$LIBDIR/app" "$@"`); what such a
//   line execs matches as an entry's program does, except that its own exec
//   lines, when it is a script too, are not followed further.
// An interpreter alone never proves anything: a process of python3 runs the
// entry only with the entry's script. A launcher's entry admits every process
// of the program it execs, however that process was started. Options before
// a script, `sh -c`, programs named through variables the script does not
// set, and processes of other users (whose /proc links cannot be read) match
// nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_system/window_system.hpp"

namespace platform::window_system {

// What the kernel says a process runs.
struct ProcessImage {
  std::filesystem::path exe;            // the target of /proc/<pid>/exe, " (deleted)" left as the kernel wrote it
  std::uint64_t device = 0, inode = 0;  // the running executable file
  bool deleted = false;                 // that file has no name left (an update replaced it)
  std::vector<std::string> arguments;   // /proc/<pid>/cmdline, its first kArgumentsLimit bytes
  std::filesystem::path cwd;            // the target of /proc/<pid>/cwd, for a relative script argument
};

inline constexpr std::size_t kArgumentsLimit = 16 * 1024;
// The most of a script that is read for its "#!" line and its exec lines.
inline constexpr std::size_t kScriptBytesLimit = 64 * 1024;

// The image of process `pid` from `proc` (the /proc folder); none when the
// process is gone or its links cannot be read.
std::optional<ProcessImage> process_image(std::int64_t pid, const std::filesystem::path& proc = "/proc");

// The value of `name` in the environment process `pid` started with
// (/proc/<pid>/environ, its first kEnvironmentLimit bytes); none when the
// process is gone, not ours, or has no such variable.
inline constexpr std::size_t kEnvironmentLimit = 128 * 1024;
std::optional<std::string> process_environment_value(std::int64_t pid, std::string_view name,
                                                     const std::filesystem::path& proc = "/proc");

// Whether `process` runs the program of `entry` (see the file comment), the
// entry's bare names looked up on `search_path` (a PATH value).
bool runs_entry(const ProcessImage& process, const DesktopEntry& entry, std::string_view search_path);

}  // namespace platform::window_system
