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

}  // namespace test_support
