// The panic record: a panic, a fatal signal or an uncaught exception appends
// the thread, the source and a backtrace to the open log file.
#include "src/log/logging.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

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

void write_bytes(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void write_fixed(int fd, const FixedText& text) { write_bytes(fd, text.data, text.size); }

void add_hex(FixedText& out, std::uintptr_t value) {
  const char hex[] = "0123456789abcdef";
  char digits[2 * sizeof value];
  std::size_t n = 0;
  do {
    digits[n++] = hex[value & 15];
    value >>= 4;
  } while (value != 0);
  out.add("0x");
  while (n > 0) out.add(&digits[--n], 1);
}

// The program's own symbol table, read from its file when a record names a
// frame of the program: the program exports only what its window module binds
// to, so dladdr names none of its other functions, and the names stay on disk
// until a record needs them. Mapped whole, read-only; nothing is allocated.
class ProgramSymbols {
 public:
  ProgramSymbols() = default;
  ProgramSymbols(const ProgramSymbols&) = delete;
  ProgramSymbols& operator=(const ProgramSymbols&) = delete;
  ~ProgramSymbols() {
    if (file_ != nullptr) ::munmap(const_cast<char*>(file_), file_size_);
  }

  // The name of the program's function that holds `offset` (an address less
  // the program's load bias), or null: no symbol table (a stripped program),
  // or no function there.
  const char* function_at(std::uintptr_t offset, std::uintptr_t& start) {
    if (!opened_) open();
    for (std::size_t i = 0; i < count_; ++i) {
      const ElfW(Sym)& symbol = symbols_[i];
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
      if (offset < symbol.st_value || offset - symbol.st_value >= symbol.st_size) continue;
      if (symbol.st_name >= names_size_) return nullptr;
      const char* name = names_ + symbol.st_name;
      if (::strnlen(name, names_size_ - symbol.st_name) == names_size_ - symbol.st_name) return nullptr;
      start = symbol.st_value;
      return name;
    }
    return nullptr;
  }

 private:
  template <typename T>
  const T* at(std::size_t offset, std::size_t n = 1) const {
    if (offset > file_size_ || n > (file_size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(file_ + offset);
  }

  void open() {
    opened_ = true;
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
      void* mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        file_ = static_cast<const char*>(mapped);
        file_size_ = static_cast<std::size_t>(status.st_size);
      }
    }
    ::close(fd);
    if (file_ == nullptr) return;
    const auto* header = at<ElfW(Ehdr)>(0);
    if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_shentsize != sizeof(ElfW(Shdr))) {
      return;
    }
    const auto* sections = at<ElfW(Shdr)>(header->e_shoff, header->e_shnum);
    if (sections == nullptr) return;
    for (std::size_t i = 0; i < header->e_shnum; ++i) {
      const ElfW(Shdr)& table = sections[i];
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const ElfW(Shdr)& strings = sections[table.sh_link];
      const std::size_t count = table.sh_size / sizeof(ElfW(Sym));
      symbols_ = at<ElfW(Sym)>(table.sh_offset, count);
      names_ = at<char>(strings.sh_offset, strings.sh_size);
      if (symbols_ == nullptr || names_ == nullptr) return;
      count_ = count;
      names_size_ = strings.sh_size;
      return;
    }
  }

  bool opened_ = false;
  const char* file_ = nullptr;
  std::size_t file_size_ = 0;
  const ElfW(Sym) * symbols_ = nullptr;
  std::size_t count_ = 0;
  const char* names_ = nullptr;
  std::size_t names_size_ = 0;
};

// One line a frame, as backtrace_symbols_fd writes them
// ("FILE(NAME+0xOFFSET)[0xADDRESS]"), the program's own functions named from
// its symbol table.
void write_frames(int fd, void* const* frames, int count) {
  ProgramSymbols program;
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    link_map* object = nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    const bool found = ::dladdr1(frames[i], &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) != 0;
    // The program's own link map has an empty name.
    if (!found || info.dli_sname != nullptr || object == nullptr || object->l_name == nullptr ||
        object->l_name[0] != '\0' || info.dli_fname == nullptr) {
      ::backtrace_symbols_fd(&frames[i], 1, fd);
      continue;
    }
    // A return address; the call before it may be the last instruction of its function.
    std::uintptr_t start = 0;
    const std::uintptr_t offset = address - object->l_addr;
    const char* name = offset > 0 ? program.function_at(offset - 1, start) : nullptr;
    if (name == nullptr) {
      ::backtrace_symbols_fd(&frames[i], 1, fd);
      continue;
    }
    FixedText file;
    file.add(info.dli_fname);
    file.add("(");
    write_fixed(fd, file);
    write_bytes(fd, name, std::strlen(name));
    FixedText rest;
    rest.add("+");
    add_hex(rest, offset - start);
    rest.add(")[");
    add_hex(rest, address);
    rest.add("]\n");
    write_fixed(fd, rest);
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
    write_frames(fd, frames, count);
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
