// The Linux accessibility facility: AT-SPI through libatspi, one per process.
#pragma once

#include <memory>

#include "platform/accessibility/accessibility.hpp"

namespace platform::accessibility {

// The process's one AT-SPI facility, made on the first call.
std::shared_ptr<Accessibility> linux_accessibility();

}  // namespace platform::accessibility
