// The GTK window fixture (tests/programs/gtk_window_fixture) on an X display:
// started, and known by its X window once it says it is ready.
#pragma once

#include <string>

#include "support/process.hpp"
#include "support/result.hpp"

namespace test_support {

struct GtkFixture {
  support::process::Child child;
  unsigned long window = 0;
};

// Starts the fixture titled `title` on `display` and waits (10 s at most) for
// its "ready WINDOW" line; it ends with the test process. With `accessibility`
// it joins the accessibility bus of this process's session bus, when there is
// one; otherwise it keeps away from accessibility altogether.
support::Result<GtkFixture> start_gtk_fixture(const std::string& display, const std::string& title,
                                              bool accessibility = true);

// Starts tests/programs/claiming_window on `display`: a plain X window of
// another process that names the fixture's class and application id and
// claims `claimed_pid` (the fixture's) as its _NET_WM_PID, raised where the
// fixture's window is. Waits (10 s at most) for its "ready WINDOW" line; it
// ends with the test process, or once its standard input is closed.
support::Result<GtkFixture> start_claiming_window(const std::string& display, pid_t claimed_pid);

// Whether the client owning `window` on `display` has handled every event sent
// to it so far: it answers a _NET_WM_PING sent now, within the suite's bound.
// A GTK window answers once it has worked through what came before, a
// WM_TAKE_FOCUS among them (GTK makes that focus request only then).
bool answers_ping(const std::string& display, unsigned long window);

}  // namespace test_support
