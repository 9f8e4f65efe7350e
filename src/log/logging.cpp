/*
 * Runs the desktop log: it creates the file, fills it from a background thread, moves, closes and
 * reopens it, and reads it back for display and reports. An event is formatted on the calling
 * thread by the sink, pushed to a bounded queue, and written by the thread that init starts; the
 * Guard closes the queue and joins that thread. The path and the open file live in LOG_PATH and
 * WRITER, each with its own mutex. Code that holds both takes the path lock first and the file
 * lock second, and new code must keep that order to avoid a deadlock.
 */
#include "src/log/logging.hpp"
#include "src/log/cell_access.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "support/ascii.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace logging {

namespace {

namespace fs = std::filesystem;
using support::fail;
using support::write_all;
using support::log::Event;
using support::log::Field;

// While false, events are also copied to the console. Relaxed access is enough because no other
// data is published through this flag.
std::atomic<bool> profile_is_open{false};

std::string os_error(int err) { return std::strerror(err); }

// ---------------------------------------------------------------------------
// Files

// Opens a log file owner-only, never through a symbolic link.
int open_log_file(const fs::path& path, int extra_flags) {
  // O_NOFOLLOW refuses a link only in the last path component. The mode argument applies only when
  // the file is created. On failure errno is still the one from open, and callers may report it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extra_flags, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // an existing file may have been created wider
  return fd;
}

// ---------------------------------------------------------------------------
// The sink installed into the logging facade.

class DesktopSink final : public support::log::Sink {
 public:
  DesktopSink(Filter filter, std::shared_ptr<LineQueue> queue, std::shared_ptr<support::Clock> clock, int console_fd,
              bool colour)
      : filter_(std::move(filter)),
        queue_(std::move(queue)),
        clock_(std::move(clock)),
        console_fd_(console_fd),
        colour_(colour) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void write(const Event& event) override {
    // The time is read once so that the console and file copies of an event carry the same stamp.
    const auto now = clock_->wall_now();
    if (!profile_is_open.load(std::memory_order_relaxed)) {
      const std::string console = format_line(now, event, colour_);
      (void)write_all(console_fd_, console);
    }
    // The file copy is always without colour. A full queue drops the line instead of making the
    // logging thread wait for the disk.
    queue_->push(format_line(now, event, false));
  }

 private:
  Filter filter_;
  std::shared_ptr<LineQueue> queue_;
  std::shared_ptr<support::Clock> clock_;
  int console_fd_;
  bool colour_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string file_name(std::chrono::system_clock::time_point start) {
  // Floors to whole seconds first, because to_time_t may round or truncate. The name uses local
  // time, while the stamps inside the file are UTC.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(start));
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(FILE_PREFIX) + text + ".log";
}

// Goes by modification time alone: any old file in the directory is removed, whatever its name, so
// the directory should hold nothing else worth keeping. A file exactly RETENTION old stays.
// Entries that cannot be examined or removed are passed over.
void purge(const fs::path& dir, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - RETENTION;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks at a symbolic link itself, so the link's own age counts and its target is left alone.
    if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified < cutoff) ::unlinkat(::dirfd(handle), entry->d_name, 0);  // a folder stays: not a file
  }
  ::closedir(handle);
}

// ---------------------------------------------------------------------------

bool LineQueue::push(std::string line) {
  {
    // The inner scope releases the mutex before notify_one, so the woken thread does not run
    // straight into a held lock.
    std::lock_guard lock(mutex_);
    // When the queue is full the new line is lost and the older ones stay. Lines refused after
    // close are counted as dropped as well.
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::deque<std::string> LineQueue::take_all() {
  std::unique_lock lock(mutex_);
  // Lines still queued at close are handed out first. An empty result therefore means closed and
  // drained, which the writer thread takes as its signal to end.
  ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
  return std::exchange(lines_, {});
}

void LineQueue::close() {
  {
    // Setting the flag under the mutex keeps a waiter from testing the condition, missing the
    // change and then sleeping through the notification.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t LineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

support::Result<std::size_t> Writer::write(std::string_view bytes) {
  // Held for the whole write, so the file cannot be swapped or closed in the middle of a line.
  std::lock_guard lock(file_.mutex_);
  // With the file closed or the limit reached, the line is discarded but reported as written, so
  // neither state is an error to the caller.
  if (file_.fd_ < 0 || full_) return bytes.size();
  // written_ grows only after passing this test, so it stays within limit_ and the subtraction
  // does not wrap. With limit 100 and 90 written, a 10-byte line fits and an 11-byte line trips
  // the limit. The count covers this writer's lines, not what the file held before.
  if (bytes.size() > limit_ - written_) {
    // Set before the notice is written, so the notice is tried only once and later lines are
    // discarded even if they would still fit. The notice itself goes past the limit and is not
    // counted.
    full_ = true;
    const Field limit{"limit_bytes", static_cast<std::uint64_t>(limit_)};
    const std::string notice = format_line(
        std::chrono::system_clock::now(),
        Event{support::log::Level::warn, "ridavavoviz_desktop",
              "The desktop log of this start reached its size limit; later lines are not written", {&limit, 1}, {}},
        false);
    TRY_STATUS(write_all(file_.fd_, notice));
    return bytes.size();
  }
  TRY_STATUS(write_all(file_.fd_, bytes));
  written_ += bytes.size();
  return bytes.size();
}

support::Status Writer::flush() {
  // Lines go straight to the descriptor with no buffer here, so there is nothing to push out;
  // taking the lock only waits for a write in progress.
  std::lock_guard lock(file_.mutex_);
  return support::ok();
}

// ---------------------------------------------------------------------------

struct Guard::Impl {
  std::shared_ptr<LineQueue> queue;
  std::thread thread;
  // The queue must be closed before the join, or the thread would sleep in take_all forever. The
  // thread is not joinable if init failed to start it.
  ~Impl() {
    queue->close();
    if (thread.joinable()) thread.join();
  }
};

Guard::Guard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// destroy it. Assigning over a live Guard drains its queue and joins its thread first.
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&&) noexcept = default;
Guard::~Guard() = default;

support::Result<Guard> init(const fs::path& dir, InitOptions options) {
  if (auto made = support::files::create_private_dir(dir); !made) {
    return fail("failed to create log directory: " + made.error());
  }
  purge(dir, options.clock->wall_now());
  const fs::path path = dir / file_name(options.clock->wall_now());
  {
    std::lock_guard lock(CellAccess::mutex(LOG_PATH));
    // The recorded path doubles as the mark that init has run. Testing and setting it under one
    // lock lets only one of several concurrent calls go on.
    if (CellAccess::path(LOG_PATH)) return fail("logging already initialized");
    CellAccess::path(LOG_PATH) = path;
  }
  // Appending: a start within the same second as the last keeps that run's record.
  const int fd = open_log_file(path, O_APPEND);
  if (fd < 0) return fail("failed to create log file: " + os_error(errno));
  {
    std::lock_guard lock(CellAccess::mutex(WRITER));
    // A cell that already has its file keeps it, and the descriptor just opened is closed.
    if (CellAccess::set(WRITER)) {
      ::close(fd);
    } else {
      CellAccess::fd(WRITER) = fd;
      CellAccess::set(WRITER) = true;
    }
  }
  if (options.panic_hook) install_panic_hook();

  auto impl = std::make_unique<Guard::Impl>();
  impl->queue = std::make_shared<LineQueue>(options.queue_capacity);
  try {
    // The thread holds its own share of the queue and no pointer to impl, so the Guard can be
    // moved while it runs.
    impl->thread = std::thread([queue = impl->queue] {
      ::pthread_setname_np(::pthread_self(), "log-writer");
      Writer writer(WRITER);
      for (;;) {
        auto batch = queue->take_all();
        if (batch.empty()) return;  // closed and drained
        for (const auto& line : batch) (void)writer.write(line);
        (void)writer.flush();
      }
    });
  } catch (const std::exception& e) {
    return fail(std::string("failed to start the log writer: ") + e.what());
  }

  // Colour only for a terminal: a console copy redirected to a file or a pipe
  // gets plain text.
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = (no_color == nullptr || no_color[0] == '\0') && ::isatty(options.console_fd) == 1;
  // The sink is installed last, when the thread is ready to drain the queue. If that fails, impl
  // goes out of scope and its destructor stops the thread.
  auto sink =
      std::make_shared<DesktopSink>(Filter::from_environment(), impl->queue, options.clock, options.console_fd, colour);
  if (!support::log::install(std::move(sink))) return fail("failed to set global default subscriber");
  return Guard(std::move(impl));
}

// Moves the log under root/logs in a fixed order: copy, switch the writer, delete the old file,
// record the new path. Both locks are held meanwhile, so no line lands in the old file after it
// was copied.
support::Status make_private(const fs::path& root) {
  const fs::path logs = root / "logs";
  if (!support::files::create_private_dir(logs)) return fail("Cannot create encrypted logs");
  std::lock_guard path_lock(CellAccess::mutex(LOG_PATH));
  auto& recorded = CellAccess::path(LOG_PATH);
  if (!recorded) return fail("Logs are unavailable");
  const fs::path current = *recorded;
  if (!current.has_filename()) return fail("Invalid log filename");
  const fs::path target = logs / current.filename();
  // is_set takes the file mutex itself, so it has to run before file_lock; the mutex is not
  // recursive.
  if (!WRITER.is_set()) return fail("Log writer is unavailable");
  // The writer thread and the panic hook wait (or skip) while the file moves.
  std::lock_guard file_lock(CellAccess::mutex(WRITER));

  {
    const int from = ::open(current.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Opening with a mode does not narrow a target that already exists, so the permissions are set
    // before any byte is copied.
    bool copied = from >= 0 && to >= 0 && ::fchmod(to, 0600) == 0;
    char buffer[65536];
    while (copied) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero bytes is the end of the file and a success; a negative count is a read error and
        // fails the copy.
        copied = n == 0;
        break;
      }
      copied = write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))).has_value();
    }
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    if (!copied) return fail("Cannot protect startup log");
  }
  const int appended = open_log_file(target, O_APPEND);
  if (appended < 0) return fail("Cannot open encrypted log");
  int& fd = CellAccess::fd(WRITER);
  // The old descriptor is closed only once the new one is open, so the failures above leave the
  // writer where it was. After lock() there is none to close, and this resumes writing.
  if (fd >= 0) ::close(fd);
  fd = appended;
  if (::unlink(current.c_str()) != 0) return fail("Cannot remove plaintext startup log");
  recorded = target;
  return support::ok();
}

// Closes the file but keeps the recorded path and the set mark, which reopen needs. Until then
// Writer::write discards lines.
void lock() {
  if (!WRITER.is_set()) return;
  std::lock_guard file_lock(CellAccess::mutex(WRITER));
  int& fd = CellAccess::fd(WRITER);
  if (fd >= 0) ::close(fd);
  // Reset at once, since the system may give the closed number to an unrelated file.
  fd = -1;
}

void reopen() {
  if (!WRITER.is_set()) return;
  std::lock_guard path_lock(CellAccess::mutex(LOG_PATH));
  const auto& recorded = CellAccess::path(LOG_PATH);
  if (!recorded) return;
  std::lock_guard file_lock(CellAccess::mutex(WRITER));
  int& fd = CellAccess::fd(WRITER);
  // Already open: a second open would overwrite this descriptor and leak it. If the open below
  // fails, the value stays negative and lines are still discarded.
  if (fd >= 0) return;
  fd = open_log_file(*recorded, O_APPEND);
}

// Returns the last 1000 lines joined by newlines, or an empty string before init or when the file
// cannot be opened. The path lock is held while reading, so make_private waits.
std::string get_logs() {
  constexpr std::size_t keep = 1000;
  std::deque<std::string> lines;
  const bool read = LOG_PATH.with_path([&](const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging if the path names a pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    auto take = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      if (lines.size() > keep) lines.pop_front();
    };
    // Carries an unfinished line over to the next read. Text is checked by whole lines, so a
    // character split between two reads is not mistaken for invalid.
    std::string pending;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      bool stop = false;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        // The first invalid line ends the reading; the lines before it are still returned.
        if (!support::utf8::valid(line)) {
          stop = true;
          break;
        }
        take(std::move(line));
      }
      if (stop) {
        pending.clear();
        ::close(fd);
        return;
      }
      pending.erase(0, start);
    }
    // The last line may lack its newline.
    if (!pending.empty() && support::utf8::valid(pending)) take(std::move(pending));
    ::close(fd);
  });
  if (!read) return {};
  std::string text;
  for (const auto& line : lines) {
    // The address test adds a separator after an empty first line too: "" and "a" give "\na".
    if (!text.empty() || &line != &lines.front()) text += '\n';
    text += line;
  }
  return text;
}

// Picks lines from the newest backwards until REPORT_LINES were looked at or REPORT_BYTES is used
// up, then returns them in file order.
std::string bounded_report_context(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    auto line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::vector<std::string_view> kept;
  std::size_t total = 0;
  std::size_t looked = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && looked < REPORT_LINES; ++it, ++looked) {
    // Every kept line but the first also pays for its joining newline: lines of 10 and 20 bytes
    // cost 10 + 21 = 31.
    const std::size_t cost = it->size() + (kept.empty() ? 0 : 1);
    // A line too big on its own is left out without ending the search, though it still counts as
    // looked at. The break below does end it, so older, shorter lines are not pulled in.
    if (cost > REPORT_BYTES) continue;
    total += cost;
    if (total > REPORT_BYTES) break;
    kept.push_back(*it);
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty() || it != kept.rbegin()) out += '\n';
    out.append(*it);
  }
  return out;
}

std::string report_context() {
  std::string bytes;
  bool longer = false;
  bool read = false;
  LOG_PATH.with_path([&](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    longer = size > REPORT_READ_BYTES;
    // Starts at the tail of a long file: with a bound of 100 and 250 bytes, reading begins at 150.
    const off_t from = longer ? static_cast<off_t>(size - REPORT_READ_BYTES) : 0;
    bytes.resize(REPORT_READ_BYTES);
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cut to what was really read, since the buffer is sized for the full bound.
    bytes.resize(got);
    read = !failed;
  });
  if (!read) return {};
  // The cut may fall inside a character, so invalid bytes are replaced instead of refused.
  std::string text = support::utf8::lossy(bytes);
  // The first line of a tail is probably incomplete and is dropped. Without a newline no whole
  // line is left.
  if (longer) {
    const auto newline = text.find('\n');
    if (newline == std::string::npos) return {};
    text.erase(0, newline + 1);
  }
  return bounded_report_context(text);
}

void set_profile_opened() { profile_is_open.store(true, std::memory_order_relaxed); }
bool profile_opened() { return profile_is_open.load(std::memory_order_relaxed); }

// Clearing the path and the set mark lets init run again. The two locks are taken one after the
// other, not nested.
void reset_for_tests() {
  support::log::reset_for_tests();
  {
    std::lock_guard lock(CellAccess::mutex(LOG_PATH));
    CellAccess::path(LOG_PATH).reset();
  }
  {
    std::lock_guard lock(CellAccess::mutex(WRITER));
    int& fd = CellAccess::fd(WRITER);
    if (fd >= 0) ::close(fd);
    fd = -1;
    CellAccess::set(WRITER) = false;
  }
  profile_is_open.store(false);
}

}  // namespace logging
