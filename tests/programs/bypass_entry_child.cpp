// Does what the process entry does to the environment, then starts a child the
// way the application starts its children (environment inherited) and prints
// what that child sees: /usr/bin/env's output.
#include <cstdio>

#include "src/shell/proxy_bypass.hpp"
#include "support/process.hpp"

int main() {
  proxy_bypass::apply_to_environment();
  support::process::Options options;
  options.executable = "/usr/bin/env";
  const auto out = support::process::run(options, std::chrono::seconds(10), 1 << 20);
  if (!out || !out->status.success()) return 1;
  std::fwrite(out->stdout_text.data(), 1, out->stdout_text.size(), stdout);
  return 0;
}
