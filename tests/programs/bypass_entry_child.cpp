// Does what the process entry does to the environment, then starts a child the
// way the application starts its children (environment inherited) and prints
// what that child sees: /usr/bin/env's output.
#include <cstdio>

#include "src/shell/proxy_bypass.hpp"
#include "support/process.hpp"
#include "support/command_line.hpp"

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "bypass_entry_child",
      "",
      "Does what the process entry does to the environment (the proxy bypass list into NO_PROXY and\n"
      "no_proxy), then starts /usr/bin/env as the application starts its children and prints what\n"
      "it sees.",
      {},
      0,
      0};
  if (auto line = support::command_line::parse_main(program, argc, argv); !line.parsed) return line.exit_code;
  proxy_bypass::apply_to_environment();
  support::process::Options options;
  options.executable = "/usr/bin/env";
  const auto out = support::process::run(options, std::chrono::seconds(10), 1 << 20);
  if (!out || !out->status.success()) return 1;
  std::fwrite(out->stdout_text.data(), 1, out->stdout_text.size(), stdout);
  return 0;
}
