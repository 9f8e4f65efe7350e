#include "src/pet/companion_window.hpp"

namespace companion_window {

void shutdown(host::App&) {}

}  // namespace companion_window
