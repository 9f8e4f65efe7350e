// The desktop log: one file per start, written by a dedicated thread from a
// bounded queue, with a copy on standard error until a private profile is
// opened, and a panic record (thread, source, backtrace) appended directly to
// the file when the process crashes.
//
// Events come through the facade of support/log.hpp; `init` installs the sink
// that filters them, formats each as one line and queues it:
//
//   2025-03-07T13:05:09.123456Z  INFO sidecar{pid=42}: ridavavoviz_lib::cli: started port=8080 name="x"
//
// The log folder is created owner-only (0700) and the file 0600: it holds
// account e-mail and paths. A file whose name exists already (a restart within
// the same second) is appended to, never emptied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/log/log_cells.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

namespace logging {

using support::log::Level;

inline constexpr std::string_view DEFAULT_FILTER = "ridavavoviz_lib=info,ridavavoviz_desktop=info,sidecar=info";
// When set to a valid filter it replaces the default. Syntax: comma-separated
// directives, each `target=level` (the target is a prefix of event targets; the
// longest matching prefix decides) or a bare `level` for every other target.
// Levels: trace, debug, info, warn, error, off.
inline constexpr const char* FILTER_VARIABLE = "RIDAVAVOVIZ_LOG";
inline constexpr std::size_t QUEUE_CAPACITY = 128000;
inline constexpr std::chrono::seconds RETENTION{604800};  // 7 days
inline constexpr std::string_view FILE_PREFIX = "ridavavoviz-desktop_";

class Filter {
 public:
  static support::Result<Filter> parse(std::string_view expression);
  // The variable's filter when it is set and parses, else the default.
  static Filter choose(std::optional<std::string_view> variable);
  static Filter from_environment();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
  std::optional<Level> fallback_;  // the bare level; nullopt: off
};

// One log line, time in UTC, ending in a line feed; with `colour`, ANSI codes
// for a terminal.
std::string format_line(std::chrono::system_clock::time_point time, const support::log::Event& event,
                        bool colour = false);

// "ridavavoviz-desktop_%Y-%m-%d_%H-%M-%S.log" in local time.
std::string file_name(std::chrono::system_clock::time_point start);

// Removes every entry of `dir` whose own modification time (links not
// followed) lies strictly before now - RETENTION; errors are ignored.
void purge(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// Lines waiting for the writer thread. Holds at most `capacity` lines; when it
// is full a new line is dropped, so a caller never waits for the disk.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the line was dropped (queue full or closed).
  bool push(std::string line);
  // Waits for lines and takes them all, in order; empty once closed and drained.
  std::deque<std::string> take_all();
  void close();
  std::size_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

// The most one start writes to its log file (a service printing without pause
// would otherwise fill the disk): past it one line says so, and later lines
// are dropped.
inline constexpr std::size_t MAX_START_BYTES = 32 * 1024 * 1024;

// The sink of the writer thread: each line goes to the file in its own write;
// with no file (after lock) lines are discarded and reported as written, as
// are the lines past the limit of the start.
class Writer {
 public:
  explicit Writer(FileCell& file, std::size_t limit = MAX_START_BYTES) : file_(file), limit_(limit) {}
  support::Result<std::size_t> write(std::string_view bytes);
  support::Status flush();

 private:
  FileCell& file_;
  std::size_t limit_;
  std::size_t written_ = 0;
  bool full_ = false;
};

struct InitOptions;

// Keeps the writer thread; releasing it writes what is queued and stops it.
class Guard {
 public:
  Guard(Guard&&) noexcept;
  Guard& operator=(Guard&&) noexcept;
  ~Guard();

 private:
  struct Impl;
  friend support::Result<Guard> init(const std::filesystem::path&, InitOptions);
  explicit Guard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct InitOptions {
  std::shared_ptr<support::Clock> clock = support::Clock::system();
  std::size_t queue_capacity = QUEUE_CAPACITY;
  int console_fd = 2;  // the console copy
  bool panic_hook = true;
};

// Starts the desktop log in `dir`: creates it (0700), purges old entries,
// opens the file of this start (0600, appending), installs the panic hook,
// starts the writer thread and installs the sink. Once per process.
support::Result<Guard> init(const std::filesystem::path& dir, InitOptions options = {});

// Moves the current log into the "logs" folder of the private storage root and
// writes there from now on. (`private` is a keyword, hence the name.)
support::Status make_private(const std::filesystem::path& root);

// Closes the log file; later lines are discarded until `reopen`.
void lock();
// Opens the current log file again for appending after `lock` (when the volume
// holding it could not be detached); does nothing while it is open.
void reopen();

// The last 1000 lines of the current log file joined by line feeds (reading
// stops at the first line that is not UTF-8); empty when there is none.
std::string get_logs();

// Limits of the excerpt that goes with an error report.
inline constexpr std::size_t REPORT_READ_BYTES = 64000;
inline constexpr std::size_t REPORT_LINES = 80;
inline constexpr std::size_t REPORT_BYTES = 6000;

// At most REPORT_LINES complete lines from the end of the current log file
// (of its last REPORT_READ_BYTES bytes, invalid UTF-8 replaced by U+FFFD),
// joined by line feeds, at most REPORT_BYTES long; empty when nothing can be
// read. Holds the path lock while it reads. Blocking.
std::string report_context();
// The excerpt of `text`'s last lines within the limits above.
std::string bounded_report_context(std::string_view text);

// The console copy stops for good once a private profile is opened.
void set_profile_opened();
bool profile_opened();

// Records a panic with its source location in the log (the message is not part
// of the record), reports the message on standard error and aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Installs the panic record for uncaught exceptions (std::terminate) and the
// fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; each keeps the
// previous handler and passes on to it afterwards. init calls it.
void install_panic_hook();

// Tests only: drops the sink and the cells so init can run again.
void reset_for_tests();

}  // namespace logging
