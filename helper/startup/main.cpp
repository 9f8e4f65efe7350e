// The entry of "Orvella Edu Computer Use". Its environment is fixed by the
// application that starts it, so the sanitizer settings of an instrumented
// build are carried here, not read from the environment.
#include "helper/startup/startup.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVELLA_HELPER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVELLA_HELPER_ASAN 1
#endif

#if defined(ORVELLA_HELPER_ASAN)
extern "C" const char* __asan_default_options() { return "detect_leaks=1:halt_on_error=1:abort_on_error=0"; }
// GLib and GIO keep their type registry, their worker thread and their bus
// connections for the life of the process; what they hold at exit is theirs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libX11.so\n";
}
#endif

int main(int argc, char** argv) { return computer_use_helper::startup::main(argc, argv); }
