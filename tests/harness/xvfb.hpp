// An X display of the test process's own, for tests of real windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace test_support {

// The Xvfb program on PATH, if any.
std::optional<std::filesystem::path> find_xvfb();

// The display (":N") of an Xvfb server started on the first call, on a free
// display number, and shared by every later call in this process. The server
// lives as long as the process (GTK keeps its connection to the end) and the
// kernel ends it with the process. Call it from the main thread.
support::Result<std::string> shared_display(const std::filesystem::path& xvfb);

// A second display of the process's own, 640 by 480, on which no test starts
// a window manager: started on the first call as the shared one is.
support::Result<std::string> bare_display(const std::filesystem::path& xvfb);

// A third display, 640 by 480, whose server offers no shared memory (MIT-SHM
// turned off): started on the first call as the others are.
support::Result<std::string> unshared_display(const std::filesystem::path& xvfb);

}  // namespace test_support
