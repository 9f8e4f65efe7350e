// Starts of a small GTK program whose accessibility facility connects while
// GTK's accessibility bridge serves its window, counted by how each start
// ended: libatspi on a thread of the facility's own (how a process without
// the main loop's claim makes it) against libatspi on the main loop, in
// alternating starts on one private Xvfb display and session bus (the
// accessibility bus is started on it on demand).
//
// Each start (this program again, with --child HOME) initialises GTK with its
// bridge, shows a window and runs the main loop; a second thread asks the
// facility whether it is trusted (which connects it, as the application's
// start-up restore of window capture does), registers a listener and reads
// the program's own window, while a timer renames the window so that the
// bridge has events to send. It ends once the reads are done. A start that
// a signal ends (libdbus's assertion, a segmentation fault, malloc's checks)
// is an abort; one that exits non-zero is a failure. Core files are off.
// Not part of the tests' pass/fail.
//
//   cmake --preset bench && cmake --build --preset bench --target atspi_starts
//   build-bench/bin/atspi-starts [--starts N] [--home own-thread|main-loop|both] [--no-tcache]
//
//   --starts N     starts of each kind (default 100)
//   --home KIND    which kind (default both, alternating)
//   --no-tcache    the starts run with glibc's per-thread cache off
//                  (GLIBC_TUNABLES=glibc.malloc.tcache_count=0), which makes a
//                  heap corrupted by two threads fail its checks sooner
//
// Skipped, saying why (exit status 0), when Xvfb or dbus-daemon is missing.
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/accessibility/accessibility_linux.hpp"
#include "support/process.hpp"
#include "tests/harness/session_bus.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace ax = platform::accessibility;
using namespace std::chrono_literals;

constexpr std::string_view kOwnThread = "own-thread";
constexpr std::string_view kMainLoop = "main-loop";

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "atspi-starts: %s (see --help)\n", text.c_str());
  std::exit(2);
}

void print_help() {
  std::puts(
      "atspi-starts [--starts N] [--home own-thread|main-loop|both] [--no-tcache]\n"
      "  Starts a small GTK program (GTK's accessibility bridge and the accessibility facility) N times\n"
      "  per kind on a private display and bus, and counts the starts that a signal ended.\n"
      "  --starts N    starts of each kind (default 100)\n"
      "  --home KIND   own-thread, main-loop or both (default both, alternating)\n"
      "  --no-tcache   the starts run with GLIBC_TUNABLES=glibc.malloc.tcache_count=0");
}

// One start: GTK and its bridge, the facility made for `home`, a worker that
// connects it and reads, the main loop until the worker is done.
int child(std::string_view home) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "atspi-starts: GTK did not open DISPLAY=%s\n", std::getenv("DISPLAY"));
    return 3;
  }
  if (home == kMainLoop) {
    if (auto owned = ax::use_main_loop(); !owned) {
      std::fprintf(stderr, "atspi-starts: %s\n", owned.error().c_str());
      return 3;
    }
  }
  const auto facility = ax::linux_accessibility();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Starts");
  gtk_container_add(GTK_CONTAINER(window), gtk_button_new_with_label("Press"));
  gtk_widget_show_all(window);
  g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        static int renames = 0;
        const auto title = fmt::format("Starts {}", ++renames);
        gtk_window_set_title(GTK_WINDOW(data), title.c_str());
        return G_SOURCE_CONTINUE;
      },
      window);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> outcome{0};
  std::thread worker([&] {
    if (!facility->trusted()) outcome = 4;
    if (auto observer = facility->activations([](std::string_view) {})) facility->close(*observer);
    for (int round = 0; round < 5; ++round) {
      if (auto application = facility->application(::getpid())) {
        const auto deadline = support::Clock::system()->now() + 2s;
        if (auto children = facility->values(*application, ax::kChildren, 0, 8, deadline))
          for (const auto& child : *children) (void)facility->attribute(child, ax::kTitle, deadline);
      }
    }
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  worker.join();
  return outcome;
}

struct Tally {
  int clean = 0;
  int failed = 0;
  std::map<int, int> signals;  // by signal number
  int aborted() const {
    int total = 0;
    for (const auto& [signal, count] : signals) total += count;
    return total;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int starts = 100;
  std::string home = "both";
  bool no_tcache = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    const auto value = [&]() -> std::string {
      if (index + 1 >= argc) usage_error(std::string(argument) + " takes a value");
      return argv[++index];
    };
    if (argument == "--help" || argument == "-h") {
      print_help();
      return 0;
    }
    if (argument == "--child") return child(value());
    if (argument == "--starts") {
      const auto text = value();
      starts = std::atoi(text.c_str());
      if (starts <= 0) usage_error("--starts takes a positive number, not \"" + text + "\"");
    } else if (argument == "--home") {
      home = value();
      if (home != kOwnThread && home != kMainLoop && home != "both")
        usage_error("--home takes own-thread, main-loop or both, not \"" + home + "\"");
    } else if (argument == "--no-tcache") {
      no_tcache = true;
    } else {
      usage_error("unknown option " + std::string(argument));
    }
  }

  const auto xvfb = test_support::find_xvfb();
  const auto daemon = test_support::find_dbus_daemon();
  if (!xvfb || !daemon) {
    std::puts("atspi-starts: skipped: needs Xvfb and dbus-daemon (Debian packages xvfb, dbus-daemon)");
    return 0;
  }
  const auto display = test_support::shared_display(*xvfb);
  if (!display) usage_error("Xvfb did not start: " + display.error());
  const auto bus = test_support::shared_session_bus(*daemon);
  if (!bus) usage_error("dbus-daemon did not start: " + bus.error());
  const struct rlimit no_core { 0, 0 };
  ::setrlimit(RLIMIT_CORE, &no_core);

  std::vector<std::string> environment = {"DISPLAY=" + *display, "DBUS_SESSION_BUS_ADDRESS=" + *bus,
                                          "PATH=/usr/bin:/bin", "HOME=/tmp"};
  for (const char* name : {"XDG_RUNTIME_DIR"})
    if (const char* set = std::getenv(name)) environment.push_back(std::string(name) + "=" + set);
  if (no_tcache) environment.push_back("GLIBC_TUNABLES=glibc.malloc.tcache_count=0");

  std::vector<std::string> kinds;
  if (home == "both")
    kinds = {std::string(kOwnThread), std::string(kMainLoop)};
  else
    kinds = {home};
  std::map<std::string, Tally> tallies;
  for (int start = 0; start < starts; ++start) {
    for (const auto& kind : kinds) {
      support::process::Options options;
      options.executable = "/proc/self/exe";
      options.arguments = {"--child", kind};
      options.environment = environment;
      options.stdout_ = support::process::Stdio::null;
      options.stderr_ = support::process::Stdio::null;
      auto& tally = tallies[kind];
      auto started = support::process::spawn(options);
      if (!started) usage_error("a start could not be made: " + started.error());
      auto waited = started->wait_for(60s);
      if (!waited || !*waited) {
        (void)started->kill(SIGKILL);
        (void)started->wait();
        ++tally.failed;
        continue;
      }
      const auto status = **waited;
      if (status.signal)
        ++tally.signals[*status.signal];
      else if (status.success())
        ++tally.clean;
      else
        ++tally.failed;
    }
    if ((start + 1) % 25 == 0) {
      std::string line = fmt::format("after {} starts each:", start + 1);
      for (const auto& [kind, tally] : tallies)
        line += fmt::format("  {} {} aborted, {} failed", kind, tally.aborted(), tally.failed);
      std::puts(line.c_str());
      std::fflush(stdout);
    }
  }
  for (const auto& [kind, tally] : tallies) {
    std::string signals;
    for (const auto& [signal, count] : tally.signals) signals += fmt::format(" {}×{}", count, strsignal(signal));
    std::printf("%-10s %d starts: %d clean, %d aborted, %d failed\n", kind.c_str(), starts, tally.clean,
                tally.aborted(), tally.failed);
    if (!signals.empty()) std::printf("           signals:%s\n", signals.c_str());
  }
  return 0;
}
