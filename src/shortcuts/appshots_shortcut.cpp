#include "src/shortcuts/appshots_shortcut.hpp"

namespace appshots_shortcut {

void setup(host::App&) {}

void shutdown(host::App&) {}

}  // namespace appshots_shortcut
