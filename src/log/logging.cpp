#include "src/log/logging.hpp"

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

PathCell LOG_PATH;
FileCell WRITER;

// The module's own access to the cells' guarded members.
struct CellAccess {
  static std::mutex& mutex(PathCell& cell) { return cell.mutex_; }
  static std::optional<std::filesystem::path>& path(PathCell& cell) { return cell.path_; }
  static std::mutex& mutex(FileCell& cell) { return cell.mutex_; }
  static int& fd(FileCell& cell) { return cell.fd_; }
  static bool& set(FileCell& cell) { return cell.set_; }
};

namespace {

namespace fs = std::filesystem;
using support::fail;
using support::write_all;
using support::log::Event;
using support::log::Field;

std::atomic<bool> profile_is_open{false};

std::string os_error(int err) { return std::strerror(err); }

// ---------------------------------------------------------------------------
// Text

void append_hex(std::string& out, unsigned value) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, r.ptr);
}

// Appends text with every invalid UTF-8 byte replaced by U+FFFD, so one bad
// value never makes the rest of the file unreadable as text, and every control
// character escaped ("\n", "\r", "\t", else "\u{1b}"), so no text can forge a
// line of its own or reach a terminal as a command.
void append_text(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = support::utf8::sequence_length(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u{";
          append_hex(out, c);
          out += '}';
      }
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
}

// A text value in double quotes with escapes.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t n = support::utf8::sequence_length(text, at);
    if (n == 0) {
      out += "\\x{";
      append_hex(out, c);
      out += '}';
      ++at;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(at, n));
      at += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          append_hex(out, c);
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
    ++at;
  }
  out += '"';
}

void append_value(std::string& out, const Field::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          const auto r = std::to_chars(buf, buf + sizeof buf, v);
          const std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
          out += digits;
          if (digits.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
        } else {
          out += std::to_string(v);
        }
      },
      value);
}

struct Style {
  bool on;
  const char* dim() const { return on ? "\x1b[2m" : ""; }
  const char* bold() const { return on ? "\x1b[1m" : ""; }
  const char* italic() const { return on ? "\x1b[3m" : ""; }
  const char* reset() const { return on ? "\x1b[0m" : ""; }
  const char* level(Level l) const {
    if (!on) return "";
    switch (l) {
      case Level::trace:
        return "\x1b[35m";
      case Level::debug:
        return "\x1b[34m";
      case Level::info:
        return "\x1b[32m";
      case Level::warn:
        return "\x1b[33m";
      case Level::error:
        return "\x1b[31m";
    }
    return "";
  }
};

void append_fields(std::string& out, std::span<const Field> fields, const Style& style, bool leading_space) {
  bool first = true;
  for (const auto& field : fields) {
    if (leading_space || !first) out += ' ';
    first = false;
    out += style.italic();
    append_text(out, field.name);
    out += style.reset();
    out += style.dim();
    out += '=';
    out += style.reset();
    append_value(out, field.value);
  }
}

const char* level_text(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "?????";
}

// A level name, or "off" (level left empty); false when the text is neither.
bool parse_level(std::string_view text, std::optional<Level>& level) {
  auto is = [text](std::string_view name) { return support::ascii::iequals(text, name); };
  constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error},
  };
  for (const auto& [name, value] : names) {
    if (is(name)) {
      level = value;
      return true;
    }
  }
  if (is("off")) {
    level.reset();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Files

// Opens a log file owner-only, never through a symbolic link.
int open_log_file(const fs::path& path, int extra_flags) {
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
    const auto now = clock_->wall_now();
    if (!profile_is_open.load(std::memory_order_relaxed)) {
      const std::string console = format_line(now, event, colour_);
      (void)write_all(console_fd_, console);
    }
    queue_->push(format_line(now, event, false));
  }

 private:
  Filter filter_;
  std::shared_ptr<LineQueue> queue_;
  std::shared_ptr<support::Clock> clock_;
  int console_fd_;
  bool colour_;
};

// ---------------------------------------------------------------------------
// The panic record. Everything the signal handler calls is async-signal-safe:
// no allocation, only system calls on fixed buffers.

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previous_actions[NSIG];
std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> hook_installed{false};
char process_comm[16] = {};
// Set once this thread has written its record, so the abort that ends a panic
// or an uncaught exception does not write a second one.
thread_local bool recorded_on_this_thread = false;
alignas(16) char alternate_stack[64 * 1024];

struct FixedText {
  char data[512];
  std::size_t size = 0;
  void add(const char* text) { add(text, std::strlen(text)); }
  void add(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n && size < sizeof data; ++i) data[size++] = text[i];
  }
  void add_number(unsigned long value) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < sizeof digits);
    while (n > 0) add(&digits[--n], 1);
  }
};

// The thread's name in quotes with escapes: "main" for the main thread,
// "unnamed" for a thread that was never given a name of its own (it still
// carries the process's name, inherited at creation).
void add_thread_name(FixedText& out) {
  char name[17] = {};
  const bool main_thread = ::gettid() == ::getpid();
  if (main_thread) {
    std::strcpy(name, "main");
  } else if (::prctl(PR_GET_NAME, name) != 0 || name[0] == '\0' || std::strcmp(name, process_comm) == 0) {
    std::strcpy(name, "unnamed");
  }
  out.add("\"");
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out.add("\\");
      out.add(p, 1);
    } else if (c == '\n') {
      out.add("\\n");
    } else if (c == '\t') {
      out.add("\\t");
    } else if (c == '\r') {
      out.add("\\r");
    } else if (c < 0x20 || c == 0x7F) {
      const char hex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '{', hex[c >> 4], hex[c & 15], '}'};
      out.add(escaped, sizeof escaped);
    } else {
      out.add(p, 1);
    }
  }
  out.add("\"");
}

void write_fixed(int fd, const FixedText& text) {
  std::size_t done = 0;
  while (done < text.size) {
    const ssize_t n = ::write(fd, text.data + done, text.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Appends the record to the open log file unless the file lock is busy (the
// writer, or this very thread, is inside a write) or no file is open.
void record_panic(const FixedText& source) {
  recorded_on_this_thread = true;
  std::mutex& mutex = CellAccess::mutex(WRITER);
  if (!mutex.try_lock()) return;
  const int fd = CellAccess::fd(WRITER);
  if (fd >= 0) {
    FixedText head;
    head.add("\nNative panic diagnostic: thread=");
    add_thread_name(head);
    head.add("\n");
    write_fixed(fd, head);
    FixedText where;
    where.add("Source: ");
    where.add(source.data, source.size);
    where.add("\n");
    write_fixed(fd, where);
    FixedText label;
    label.add("Backtrace:\n");
    write_fixed(fd, label);
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    FixedText end;
    end.add("\n");
    write_fixed(fd, end);
    ::fsync(fd);
  }
  mutex.unlock();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!recorded_on_this_thread) {
    FixedText source;
    source.add("unknown (fatal signal ");
    source.add(signal_name(sig));
    source.add(")");
    record_panic(source);
  }
  // Pass on to what was installed before; with the default action the signal
  // is raised again and ends the process as it would have without us.
  const struct sigaction& previous = previous_actions[sig];
  ::sigaction(sig, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  } else {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  if (!recorded_on_this_thread) {
    FixedText source;
    source.add("unknown (uncaught exception)");
    record_panic(source);
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------------------

support::Result<Filter> Filter::parse(std::string_view expression) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= expression.size()) {
    const std::size_t end = std::min(expression.find(',', start), expression.size());
    const std::string_view piece =
        support::ascii::trim(expression.substr(start, end - start), support::ascii::line_blanks);
    start = end + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::optional<Level> level;
    if (eq == std::string_view::npos) {
      if (!parse_level(piece, level)) return fail("invalid log level: " + std::string(piece));
      filter.fallback_ = level;
    } else {
      const std::string_view target = support::ascii::trim(piece.substr(0, eq), support::ascii::line_blanks);
      if (target.empty() || target.find_first_of(" \t=") != std::string_view::npos) {
        return fail("invalid log target: " + std::string(piece));
      }
      if (!parse_level(support::ascii::trim(piece.substr(eq + 1), support::ascii::line_blanks), level))
        return fail("invalid log level: " + std::string(piece));
      filter.directives_.push_back({std::string(target), level});
    }
    any = true;
  }
  if (!any) return fail("empty log filter");
  return filter;
}

Filter Filter::choose(std::optional<std::string_view> variable) {
  if (variable) {
    if (auto parsed = parse(*variable)) return std::move(*parsed);
  }
  return parse(DEFAULT_FILTER).value();
}

Filter Filter::from_environment() {
  const char* value = std::getenv(FILTER_VARIABLE);
  return choose(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  const std::optional<Level> threshold = best != nullptr ? best->level : fallback_;
  return threshold && level >= *threshold;
}

std::string format_line(std::chrono::system_clock::time_point time, const Event& event, bool colour) {
  const Style style{colour};
  std::string out;
  out.reserve(128 + event.message.size());

  const auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::time_t seconds =
      static_cast<std::time_t>(micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000);
  const int fraction = static_cast<int>(micros - static_cast<long long>(seconds) * 1'000'000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  out += style.dim();
  out += stamp;
  out += style.reset();
  out += ' ';
  out += style.level(event.level);
  out += level_text(event.level);
  out += style.reset();
  out += ' ';

  for (const auto& span : event.spans) {
    out += style.bold();
    append_text(out, span.name);
    if (!span.fields.empty()) {
      out += '{';
      append_fields(out, span.fields, style, false);
      out += '}';
    }
    out += style.reset();
    out += ':';
  }
  if (!event.spans.empty()) out += ' ';

  out += style.dim();
  append_text(out, event.target);
  out += ':';
  out += style.reset();
  out += ' ';
  append_text(out, event.message);
  append_fields(out, event.fields, style, true);
  out += '\n';
  return out;
}

std::string file_name(std::chrono::system_clock::time_point start) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(start));
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(FILE_PREFIX) + text + ".log";
}

void purge(const fs::path& dir, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - RETENTION;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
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
    std::lock_guard lock(mutex_);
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
  ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
  return std::exchange(lines_, {});
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t LineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::optional<fs::path> PathCell::current() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool FileCell::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool FileCell::has_file() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

support::Result<std::size_t> Writer::write(std::string_view bytes) {
  std::lock_guard lock(file_.mutex_);
  if (file_.fd_ < 0) return bytes.size();
  TRY_STATUS(write_all(file_.fd_, bytes));
  return bytes.size();
}

support::Status Writer::flush() {
  std::lock_guard lock(file_.mutex_);
  return support::ok();
}

// ---------------------------------------------------------------------------

struct Guard::Impl {
  std::shared_ptr<LineQueue> queue;
  std::thread thread;
  ~Impl() {
    queue->close();
    if (thread.joinable()) thread.join();
  }
};

Guard::Guard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
    if (CellAccess::path(LOG_PATH)) return fail("logging already initialized");
    CellAccess::path(LOG_PATH) = path;
  }
  // Appending: a start within the same second as the last keeps that run's record.
  const int fd = open_log_file(path, O_APPEND);
  if (fd < 0) return fail("failed to create log file: " + os_error(errno));
  {
    std::lock_guard lock(CellAccess::mutex(WRITER));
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
  auto sink =
      std::make_shared<DesktopSink>(Filter::from_environment(), impl->queue, options.clock, options.console_fd, colour);
  if (!support::log::install(std::move(sink))) return fail("failed to set global default subscriber");
  return Guard(std::move(impl));
}

support::Status make_private(const fs::path& root) {
  const fs::path logs = root / "logs";
  if (!support::files::create_private_dir(logs)) return fail("Cannot create encrypted logs");
  std::lock_guard path_lock(CellAccess::mutex(LOG_PATH));
  auto& recorded = CellAccess::path(LOG_PATH);
  if (!recorded) return fail("Logs are unavailable");
  const fs::path current = *recorded;
  if (!current.has_filename()) return fail("Invalid log filename");
  const fs::path target = logs / current.filename();
  if (!WRITER.is_set()) return fail("Log writer is unavailable");
  // The writer thread and the panic hook wait (or skip) while the file moves.
  std::lock_guard file_lock(CellAccess::mutex(WRITER));

  {
    const int from = ::open(current.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool copied = from >= 0 && to >= 0 && ::fchmod(to, 0600) == 0;
    char buffer[65536];
    while (copied) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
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
  if (fd >= 0) ::close(fd);
  fd = appended;
  if (::unlink(current.c_str()) != 0) return fail("Cannot remove plaintext startup log");
  recorded = target;
  return support::ok();
}

void lock() {
  if (!WRITER.is_set()) return;
  std::lock_guard file_lock(CellAccess::mutex(WRITER));
  int& fd = CellAccess::fd(WRITER);
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void reopen() {
  if (!WRITER.is_set()) return;
  std::lock_guard path_lock(CellAccess::mutex(LOG_PATH));
  const auto& recorded = CellAccess::path(LOG_PATH);
  if (!recorded) return;
  std::lock_guard file_lock(CellAccess::mutex(WRITER));
  int& fd = CellAccess::fd(WRITER);
  if (fd >= 0) return;
  fd = open_log_file(*recorded, O_APPEND);
}

std::string get_logs() {
  constexpr std::size_t keep = 1000;
  std::deque<std::string> lines;
  const bool read = LOG_PATH.with_path([&](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    auto take = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      if (lines.size() > keep) lines.pop_front();
    };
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
    if (!pending.empty() && support::utf8::valid(pending)) take(std::move(pending));
    ::close(fd);
  });
  if (!read) return {};
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty() || &line != &lines.front()) text += '\n';
    text += line;
  }
  return text;
}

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
    const std::size_t cost = it->size() + (kept.empty() ? 0 : 1);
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    longer = size > REPORT_READ_BYTES;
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
    bytes.resize(got);
    read = !failed;
  });
  if (!read) return {};
  std::string text = support::utf8::lossy(bytes);
  if (longer) {
    const auto newline = text.find('\n');
    if (newline == std::string::npos) return {};
    text.erase(0, newline + 1);
  }
  return bounded_report_context(text);
}

void set_profile_opened() { profile_is_open.store(true, std::memory_order_relaxed); }
bool profile_opened() { return profile_is_open.load(std::memory_order_relaxed); }

void panic(std::string_view message, std::source_location where) {
  FixedText source;
  source.add(where.file_name());
  source.add(":");
  source.add_number(where.line());
  source.add(":");
  source.add_number(where.column());
  if (!recorded_on_this_thread) record_panic(source);
  // The standard report of a panic, with its message, on standard error.
  FixedText who;
  who.add("thread ");
  add_thread_name(who);
  const std::string report = std::string(who.data, who.size) + " panicked at " + std::string(source.data, source.size) +
                             ":\n" + std::string(message) + "\n";
  (void)write_all(2, report);
  std::abort();
}

void install_panic_hook() {
  if (hook_installed.exchange(true)) return;
  ::prctl(PR_GET_NAME, process_comm);
  // The first backtrace loads the unwinder; do it now, not in a signal handler.
  void* frames[4];
  (void)::backtrace(frames, 4);
  // A stack overflow on the main thread still gets its record.
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  for (const int sig : fatal_signals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &previous_actions[sig]);
  }
  previous_terminate = std::set_terminate(on_terminate);
}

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
