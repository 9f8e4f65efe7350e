// Bringing the application's window back after a click on its icon or a second
// launch: the main window, else the sign-in window, else the loading window;
// with none of them open, the main window when an account is signed in and the
// sign-in window otherwise. One reopen runs at a time.
#pragma once

#include <atomic>
#include <memory>

#include "support/runtime.hpp"

namespace host {
class App;
}

namespace window_reopen {

// Managed flag: set while a reopen runs.
struct Reopen {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

// Spawned as a task; logs "Could not reopen Orvella from the desktop" with the
// failure when the window cannot be brought back.
runtime::Task<void> request_window_reopen(std::shared_ptr<host::App> app);

}  // namespace window_reopen
