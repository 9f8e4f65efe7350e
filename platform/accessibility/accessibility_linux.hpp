// The Linux accessibility facility. Until the AT-SPI form lands it is the
// desktop without accessibility: every read answers kApiDisabled and
// available() says why, so Computer Use refuses cleanly instead of reading
// nothing.
#pragma once

#include <memory>

#include "platform/accessibility/accessibility.hpp"

namespace platform::accessibility {

inline std::shared_ptr<Accessibility> linux_accessibility() { return std::make_shared<NoAccessibility>(); }

}  // namespace platform::accessibility
