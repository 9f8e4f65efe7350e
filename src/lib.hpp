#pragma once

namespace lib {
// Builds and runs the application; returns the exit code it requested.
int run();
}  // namespace lib
