// The process entry: the proxy bypass list goes into the environment before any
// thread exists (changing the environment is unsafe once threads read it), then
// the application runs.
#include "src/shell/lib.hpp"
#include "src/shell/proxy_bypass.hpp"

int main() {
  proxy_bypass::apply_to_environment();
  return lib::run();
}
