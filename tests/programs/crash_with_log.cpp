// Starts the desktop log in a folder and then dies the way it is told to, so a
// test can read the panic record left in the log file.
//   crash_with_log <log dir> <segv|abort|throw|throw-named|throw-unnamed|panic|locked-segv>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/log/logging.hpp"
#include "support/command_line.hpp"

namespace {

// A store into a page that allows no access: a real fault, which a sanitizer
// build does not turn into a report of its own first (as it does a null store).
[[noreturn]] void segfault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  *static_cast<volatile int*>(page) = 1;
  std::abort();
}

void throw_on_thread(const char* name) {
  std::thread worker([name] {
    if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
    throw std::runtime_error("the message stays out of the record");
  });
  worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "crash_with_log",
      "LOG-DIR segv|abort|throw|throw-named|throw-unnamed|panic|locked-segv",
      "Starts the desktop log in LOG-DIR and then dies the way it is told to, so that a test can\n"
      "read the panic record left in the log file.",
      {},
      2,
      2};
  auto line = support::command_line::parse_main(program, argc, argv);
  if (!line.parsed) return line.exit_code;
  auto guard = logging::init(line.parsed->arguments[0]);
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().c_str());
    return 2;
  }
  // Nothing is logged first: the writer thread must not hold the file lock when
  // the crash comes (the hook never waits for it).
  const std::string mode = line.parsed->arguments[1];
  if (mode == "segv") segfault();
  if (mode == "abort") std::abort();
  if (mode == "throw") throw std::runtime_error("the message stays out of the record");
  if (mode == "throw-named") throw_on_thread("worker-7");
  if (mode == "throw-unnamed") throw_on_thread(nullptr);
  if (mode == "panic") logging::panic("set-up failed");
  if (mode == "locked-segv") {
    logging::lock();
    segfault();
  }
  return 3;
}
