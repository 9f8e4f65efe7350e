// An application core whose every exit request is held, as a quit that cannot
// complete holds it: prints "ready" once running and "held" for each request.
#include <cstdio>

#include "host/app.hpp"
#include "support/command_line.hpp"
#include "support/runtime.hpp"

int main(int argc, char** argv) {
  static constexpr support::command_line::Option options[] = {
      {"second-signal-ends", "", "a second signal ends the process (host::App::Options::second_signal_ends)"}};
  static constexpr support::command_line::Program program{
      "held_exit", "[OPTIONS]", "Runs an application core on SIGTERM and SIGINT whose exit requests are all held.",
      options, 0, 0};
  auto line = support::command_line::parse_main(program, argc, argv);
  if (!line.parsed) return line.exit_code;
  auto app = host::App::create(host::App::Options{.handle_signals = true,
                                                  .second_signal_ends = line.parsed->has("second-signal-ends")});
  const int code = app->run([](host::App&, host::RunEvent& event) {
    if (event.kind() == host::RunEventKind::ready) std::printf("ready\n");
    if (event.kind() == host::RunEventKind::exit_requested) {
      event.prevent_exit();
      std::printf("held\n");
    }
    std::fflush(stdout);
  });
  runtime::stop();
  return code;
}
