// The suite's one way to wait for something that happens on another thread,
// in another process, on a display, a bus or a web page: poll for the state
// itself, within one generous bound of real time.
//
//   ASSERT_TRUE(waits::until([&] { return page.value() == "ok"; })) << "the page never answered";
//
// The bound is the same for every wait, 60 s, and no test shortens it: a wait
// ends as soon as its state holds, so the bound matters only on a broken
// run. ORVELLA_TEST_WAIT_SECONDS lengthens it (never shortens it) for a
// machine slower than any CI machine. A check that something did NOT happen
// does not wait here: it moves a ManualClock, or waits for a positive event
// that must come after the one that should not.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace waits {

// The bound of every wait: 60 s, or ORVELLA_TEST_WAIT_SECONDS when that is longer.
std::chrono::milliseconds bound();

// Asks `ready` until it answers true or the bound has passed; whether it did.
// It is asked once more at the end, so a state that came at the last moment
// counts. Between two questions the thread sleeps a little longer each time,
// from 1 ms to 50 ms, so quick states are seen quickly and slow ones cost little.
bool until(const std::function<bool()>& ready);

// Awaits, once per process and HOME, the first start of the desktop libraries
// (GTK, WebKit's web process, the buses they ask for) on `display`, by running
// the desktop_warm_up test program there within the bound: on a fresh machine
// that start builds the libraries' caches, which no test's own wait should
// have to cover. `environment` is the whole environment of the programs the
// caller starts next ("NAME=value" entries; unset: this process's, with
// DISPLAY=`display`). A failed warm-up is reported and remembered; the tests
// then meet the desktop as it is.
support::Status desktop_started(const std::string& display,
                                std::optional<std::vector<std::string>> environment = std::nullopt);

}  // namespace waits
