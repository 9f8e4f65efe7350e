// The Linux accessibility facility: AT-SPI through libatspi, one per process.
#pragma once

#include <memory>

#include "platform/accessibility/accessibility.hpp"
#include "support/result.hpp"

namespace platform::accessibility {

// The process's one AT-SPI facility, made on the first call (with a thread of
// its own for libatspi, unless use_main_loop() made it before).
std::shared_ptr<Accessibility> linux_accessibility();

// Called by the code that initialised GTK, on the thread that runs the main
// loop on the default GLib main context, before anything uses accessibility:
// makes the process's facility now, with libatspi on that thread (GTK's
// accessibility bridge has libatspi's connection dispatched there). Fails,
// saying why, when the facility was already made with a thread of its own,
// which is then kept.
support::Status use_main_loop();

}  // namespace platform::accessibility
