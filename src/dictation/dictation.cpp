#include "src/dictation/dictation.hpp"

namespace dictation {

void setup(host::App&) {}

void shutdown(host::App&) {}

}  // namespace dictation
