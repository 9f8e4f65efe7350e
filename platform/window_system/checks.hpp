// The checks Computer Use makes on the window system before it reads from or
// acts on another application: the desktop session, the target's window, that
// window's uniqueness, a point inside it and the foreground. Each asks the
// window system afresh and keeps nothing; refusals are the texts the page shows.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/window_system/window_system.hpp"

namespace platform::window_system {

// The scans look at the first 10000 rows; the uniqueness check refuses more.
inline constexpr std::size_t rows_limit = 10000;
// A window smaller than 80 × 60 points is never a target.
inline constexpr double smallest_width = 80;
inline constexpr double smallest_height = 60;

// A window of the target process that passed the row test.
struct TargetWindow {
  std::uint32_t number = 0;
  Bounds bounds;
  bool operator==(const TargetWindow&) const = default;
};

// The row test: owned by `pid`, on layer 0, numbered 1..4294967295 (and
// `number` when one is given), finite bounds at least 80 × 60.
bool qualifies(const Window& row, std::int64_t pid, std::optional<std::uint32_t> number = std::nullopt);

// The first qualifying row among the first 10000 of `rows`; with `on_screen_only`
// rows off screen are passed over as if absent from the list.
std::optional<TargetWindow> first_window(const std::vector<Window>& rows, std::int64_t pid, bool on_screen_only,
                                         std::optional<std::uint32_t> number = std::nullopt);

// The on-screen window of `pid`, if any; fails only when the system gives no
// window list.
support::Result<std::optional<TargetWindow>> input_window(WindowSystem& system, std::int64_t pid);

// The same, with no window a refusal: "The selected application has no visible window".
support::Result<TargetWindow> visible_window(WindowSystem& system, std::int64_t pid);

// Success when the session is active, else the desktop refusal.
support::Status unlocked(WindowSystem& system);

// That the window found earlier (`number`, `bounds`) is the only one of `pid`
// with those bounds in `on_screen_rows`, a list the caller took afresh.
support::Status unique(std::int64_t pid, std::uint32_t number, const Bounds& bounds,
                       const std::vector<Window>& on_screen_rows);

// The point unchanged when it lies inside `bounds` (left and top edges in,
// right and bottom edges out), else the refusal.
support::Result<std::pair<double, double>> point(const Bounds& bounds, double x, double y);

// That `application` is still the one in front: an active session, a
// foreground process, the same process with the same entry, still alive.
support::Status foreground(WindowSystem& system, const RunningApplication& application);

}  // namespace platform::window_system
