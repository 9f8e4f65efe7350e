// The process entry: the command line is checked, the proxy bypass list goes
// into the environment before any thread exists (changing the environment is
// unsafe once threads read it), then the application runs.
#include <malloc.h>

#include "host/backends.hpp"
#include "src/account_store/account_services.hpp"
#include "src/app/lib.hpp"
#include "src/shell/proxy_bypass.hpp"
#include "support/command_line.hpp"
#include "support/process.hpp"

namespace {

constexpr support::command_line::Option kOptions[] = {
    {"account-service", "ORIGIN",
     "talk to the account service at ORIGIN (https://host:port) in place of the built-in one"},
    {"account-ca", "FILE",
     "also trust the certificate authority in FILE (PEM) for the account service given with --account-service"},
};

constexpr support::command_line::Program kProgram{
    "OrvellaEdu",
    "[OPTIONS]",
    "Orvella Edu, the AI-powered academic paper writing platform: starts and supervises the\n"
    "local AI service, signs the student in, runs the loopback model gateway and serves the\n"
    "front end to its windows.\n"
    "\n"
    "With a display (DISPLAY or WAYLAND_DISPLAY) it shows real windows (GTK and WebKitGTK);\n"
    "without one it shows none, and the start-up waits at the sign-in step until the process is\n"
    "stopped. It runs until it receives SIGTERM or SIGINT (Ctrl-C). A second start while it runs\n"
    "hands over to the running one and exits.",
    kOptions,
    0,
    // A desktop launcher may pass a file or link; it reaches the running instance.
    static_cast<std::size_t>(-1),
    "files:\n"
    "  the desktop log     $XDG_STATE_HOME/edu.orvella.desk/logs/ (default ~/.local/state/...),\n"
    "                      one ridavavoviz-desktop_<date>_<time>.log per start\n"
    "  application data    $XDG_DATA_HOME/edu.orvella.desk/ (default ~/.local/share/...)\n"
    "  real windows        " ORVELLA_WEBKITGTK_MODULE
    " in this program's folder, loaded only to show them\n"
    "\n"
    "environment:\n"
    "  RIDAVAVOVIZ_LOG     the log filter (default \"ridavavoviz_lib=info,ridavavoviz_desktop=info,sidecar=info\")\n"
    "  NO_COLOR            no colour on the console even when it is a terminal\n"
    "  ORVELLA_HOST_BACKEND\n"
    "                      \"headless\" (never windows) or \"webkitgtk\" (real windows, or fail when\n"
    "                      no display can be opened) in place of the choice by display"};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The leak check of g++ 12's AddressSanitizer misreads the dynamic TLS blocks of
// libraries loaded with dlopen (GTK and WebKit come with the window module) and
// ends the program with a fault of its own at exit. Without its watch on
// __tls_get_addr it leaves those blocks alone: they hold nothing of this
// program's, whose thread-local values are in the executable's static TLS.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  // Children are reaped by us, never by the kernel for a SIGCHLD left ignored by our parent.
  support::process::reset_child_signal();
  // The runtime's, the pools' and the toolkit's threads share two malloc arenas
  // instead of one each (glibc makes up to eight per CPU): every arena keeps
  // memory freed in it for itself, about 2 MiB resident in all at the sign-in
  // window.
  (void)::mallopt(M_ARENA_MAX, 2);
  auto line = support::command_line::parse_main(kProgram, argc, argv);
  if (!line.parsed) return line.exit_code;
  lib::RunOptions options;
  if (auto origin = line.parsed->value("account-service")) {
    auto ca = line.parsed->value("account-ca");
    auto setting = account_services::checked(*origin, ca ? std::optional<std::filesystem::path>(*ca) : std::nullopt);
    if (!setting) return support::command_line::refuse(kProgram, setting.error());
    options.account_service = std::move(*setting);
  } else if (line.parsed->has("account-ca")) {
    return support::command_line::refuse(kProgram, "--account-ca needs --account-service");
  }
  proxy_bypass::apply_to_environment();
  // Real windows come from the module beside this program, loaded only by a start that shows them.
  host::backends::provide_module(host::backends::Kind::webkitgtk, ORVELLA_WEBKITGTK_MODULE);
  return lib::run(std::move(options));
}
