#include "src/lib.hpp"

#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "host/paths.hpp"
#include "src/identity.hpp"
#include "src/logging.hpp"
#include "support/log.hpp"

namespace lib {

namespace {

// SIGTERM and SIGINT are blocked before any thread starts, so every thread
// inherits the mask and only the main thread's sigwait receives them.
sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int run() {
  const sigset_t quit = quit_signals();
  ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  // A closed pipe (standard error whose reader went away, a peer's socket) is a
  // write error to handle, not a reason to die. Children get the default back.
  ::signal(SIGPIPE, SIG_IGN);

  const auto dirs = paths::resolve(std::string(identity::app_identifier));
  if (!dirs) {
    std::fprintf(stderr, "failed to resolve app log dir: %s\n", dirs.error().c_str());
    return 1;
  }
  auto guard = logging::init(dirs->app_log);
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().c_str());
    return 1;
  }
  support::log::info("ridavavoviz_lib", "Startup preserves sidecars owned by existing windows");

  // Until the event loop takes over, the application waits to be asked to quit.
  int received = 0;
  while (::sigwait(&quit, &received) != 0) {
  }
  return 0;  // the guard writes what is queued before the process ends
}

}  // namespace lib
