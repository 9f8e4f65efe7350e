#include <atomic>
#include <variant>

#include "host/window_state.hpp"
#include "src/account_store/device_native.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "src/windows/windows.hpp"
#include "support/log.hpp"

namespace windows {

namespace {

using SaveSignal = runtime::WatchSender<std::monostate>;

// Saves after each signal, 200 ms late; ends once the window (the sending side) is gone.
runtime::Task<void> save_geometry(std::weak_ptr<host::App> weak, std::shared_ptr<support::Clock> clock,
                                  runtime::WatchReceiver<std::monostate> signal) {
  while (co_await signal.changed()) {
    co_await runtime::sleep_for(clock, kGeometrySaveDelay);
    auto app = weak.lock();
    if (!app) co_return;
    app->post_to_main([weak] {
      auto app = weak.lock();
      // An unwritable state file only means the geometry is not kept.
      if (auto store = app ? app->try_state<host::window_state::Store>() : nullptr) (void)store->save_all(*app);
    });
  }
}

// What closing the main window means for the rest of the application.
struct CloseHandling {
  std::weak_ptr<host::App> app;
  std::atomic<bool> cancelled{false};

  void closing() {
    auto strong = app.lock();
    if (!strong) return;
    if (auto device = strong->try_state<device_native::DeviceAuthority>(); device && device->authority)
      device->authority->invalidate();
    if (cancelled.exchange(true)) return;
    const std::uint64_t epoch = computer::control::EPOCH.load();
    // A task of Computer Use: it awaits the change and its mirroring to the
    // helper, and the exit cancels it and waits for it like the others.
    computer_tasks::spawn(
        [weak = app, epoch]() -> runtime::Task<void> {
          auto app = weak.lock();
          if (!app) co_return;  // the application has ended
          auto changing = computer::control::change_task(app, std::nullopt, epoch);
          auto changed = co_await std::move(changing);
          if (!changed)
            support::log::warn(kLogTarget, "Could not cancel pending Computer Use actions after the main window closed",
                               {{"error", changed.error()}});
        },
        "main_window_close_cancellation");
  }
};

}  // namespace

void setup_window_state_listener(host::App& app, host::Window& window) {
  auto [sender, receiver] = runtime::watch(std::monostate{});
  auto signal = std::make_shared<SaveSignal>(std::move(sender));
  // A move asks for a save; while one is waiting, further moves fold into it.
  window.on_moved([signal](host::Window&) { signal->send(std::monostate{}); });
  if (window.label() == kMainLabel) {
    auto close = std::make_shared<CloseHandling>();
    close->app = app.weak_from_this();
    window.on_close_requested([close](host::Window&, host::CloseRequest&) { close->closing(); });
    window.on_destroyed([close](host::Window&) { close->closing(); });
  }
  runtime::spawn(save_geometry(app.weak_from_this(), clock_of(app), std::move(receiver)), "window_geometry_save");
}

}  // namespace windows
