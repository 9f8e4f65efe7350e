// The stand-in local service, installed beside OrvellaEdu in the build tree.
#include "support/process.hpp"
#include "tests/harness/service_stand_in.hpp"

int main(int argc, char** argv) {
  // Children are reaped by us, never by the kernel for a SIGCHLD left ignored by our parent.
  support::process::reset_child_signal();
  return test_support::run_service_stand_in(argc, argv);
}
