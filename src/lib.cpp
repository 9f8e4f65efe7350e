#include "src/lib.hpp"

namespace lib {
int run() { return 0; }
}  // namespace lib
