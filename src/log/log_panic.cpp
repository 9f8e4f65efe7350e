// The panic record: a panic, a fatal signal or an uncaught exception appends
// the thread, the source and a backtrace to the open log file.
#include "src/log/logging.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include "src/log/cell_access.hpp"
#include "support/fd.hpp"

namespace logging {

namespace {

using support::write_all;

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

}  // namespace logging
