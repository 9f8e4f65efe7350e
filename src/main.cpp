// The process entry: the command line is checked, the proxy bypass list goes
// into the environment before any thread exists (changing the environment is
// unsafe once threads read it), then the application runs.
#include "src/shell/lib.hpp"
#include "src/shell/proxy_bypass.hpp"
#include "support/command_line.hpp"

namespace {

constexpr support::command_line::Program kProgram{
    "OrvellaEdu",
    "[OPTIONS]",
    "Orvella Edu, the AI-powered academic paper writing platform: starts and supervises the\n"
    "local AI service, signs the student in, runs the loopback model gateway and serves the\n"
    "front end to its windows.\n"
    "\n"
    "This build shows no windows (its host has only the headless backend): the start-up waits\n"
    "at the sign-in step until the process is stopped. It runs until it receives SIGTERM or\n"
    "SIGINT (Ctrl-C). A second start while it runs hands over to the running one and exits.",
    {},
    0,
    // A desktop launcher may pass a file or link; it reaches the running instance.
    static_cast<std::size_t>(-1),
    "files:\n"
    "  the desktop log     $XDG_STATE_HOME/edu.orvella.desk/logs/ (default ~/.local/state/...),\n"
    "                      one ridavavoviz-desktop_<date>_<time>.log per start\n"
    "  application data    $XDG_DATA_HOME/edu.orvella.desk/ (default ~/.local/share/...)\n"
    "\n"
    "environment:\n"
    "  RIDAVAVOVIZ_LOG     the log filter (default \"ridavavoviz_lib=info,ridavavoviz_desktop=info,sidecar=info\")\n"
    "  NO_COLOR            no colour on the console even when it is a terminal"};

}  // namespace

int main(int argc, char** argv) {
  if (auto line = support::command_line::parse_main(kProgram, argc, argv); !line.parsed) return line.exit_code;
  proxy_bypass::apply_to_environment();
  return lib::run();
}
