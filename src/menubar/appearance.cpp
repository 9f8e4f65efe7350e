#include "src/menubar/appearance.hpp"

namespace appearance {

runtime::Task<void> restore(host::App&) { co_return; }

}  // namespace appearance
