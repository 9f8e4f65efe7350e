/*
 * Supplies `setup` and `shutdown` with empty bodies that do nothing.
 */
#include "src/dictation.hpp"

namespace dictation {

void setup(host::App&) {}

void shutdown(host::App&) {}

}  // namespace dictation
