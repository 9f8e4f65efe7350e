// Bringing the application's window back after a click on its icon, a second
// launch, the browser sign-in's callback or the menu-bar menu:
// - once a quit or sign-out has stopped the local service, the sign-in window;
// - else an open window: "main", else "license", else "loading";
// - with none open, the main window when start-up has finished and the same
//   account (and its private storage) is still in place;
// - otherwise the sign-in window.
// Every step on the main thread is bounded by 5 s, so a busy main thread gives
// a message instead of a hang; one reopen runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace window_reopen {

inline constexpr std::chrono::seconds kStepLimit{5};

// The token of the reopen in progress; the busy flag clears when the last
// holder (the sequence, or its lingering workspace check) lets go of it.
using Flight = std::shared_ptr<void>;

// Managed state: the busy flag.
struct Reopen {
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  // A new flight when no reopen was under way; nothing otherwise.
  std::optional<Flight> begin() const;
};

// On the main thread: true when a window is now shown; false when none exists,
// start-up has finished and the main window should be restored.
support::Result<bool> present(host::App& app);

// The whole reopen sequence; shows nothing (the menu-bar menu calls it directly).
runtime::Task<support::Status> reopen_main_for_menu(std::shared_ptr<host::App> app);

// Runs the sequence; a failure is logged and shown in a message dialog.
runtime::Task<void> request_window_reopen(std::shared_ptr<host::App> app);

}  // namespace window_reopen
