/*
 * Decides whether a window, a point or an application may be used as a target, and answers with a
 * value or a fixed refusal text. input_window() passes the current rows to first_window(), which
 * applies qualifies() to them, and visible_window() turns an empty result into a refusal. unique()
 * later holds that window's number and bounds against a newer list. An answer describes only the
 * moment it was taken.
 */
#include "platform/window_system/checks.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>

namespace platform::window_system {

namespace {

constexpr const char* no_window_list = "macOS returned no result";
constexpr const char* no_visible_window = "The selected application has no visible window";
constexpr const char* desktop_refusal = "Computer access requires your unlocked, active desktop session";
constexpr const char* no_foreground = "No foreground application is available";
constexpr const char* not_in_front =
    "The selected application is no longer in the foreground; try again when it is active";

bool finite_bounds(const Bounds& b) {
  return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
}

// Whether the process still exists (a zombie counts as ended only once reaped).
bool alive(std::int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

bool qualifies(const Window& row, std::int64_t pid, std::optional<std::uint32_t> number) {
  if (!row.owner || *row.owner != pid) return false;
  if (row.layer != normal_layer) return false;
  if (number && row.number != *number) return false;
  // An infinite width or height would pass the size comparisons below, and the position is tested
  // nowhere else.
  if (!finite_bounds(row.bounds)) return false;
  // This range lets first_window() narrow the number to 32 bits without loss; 4294967296 would
  // otherwise turn into 0.
  if (row.number < 1 || row.number > 4294967295ULL) return false;
  if (!(row.bounds.width > 1 && row.bounds.height > 1)) return false;
  return row.bounds.width >= smallest_width && row.bounds.height >= smallest_height;
}

std::optional<TargetWindow> first_window(const std::vector<Window>& rows, std::int64_t pid, bool on_screen_only,
                                         std::optional<std::uint32_t> number) {
  std::size_t examined = 0;
  for (const auto& row : rows) {
    // Skipped before the count, so rows off screen do not use up the limit.
    if (on_screen_only && !row.on_screen) continue;
    // The 10000th counted row is still examined; the 10001st ends the scan.
    if (++examined > rows_limit) break;
    if (qualifies(row, pid, number)) return TargetWindow{static_cast<std::uint32_t>(row.number), row.bounds};
  }
  return std::nullopt;
}

// Two levels of result: a failure means there was no list, an empty optional that the list held no
// fitting window.
support::Result<std::optional<TargetWindow>> input_window(WindowSystem& system, std::int64_t pid) {
  const auto rows = system.windows();
  if (!rows) return support::fail(no_window_list);
  return first_window(*rows, pid, true);
}

support::Result<TargetWindow> visible_window(WindowSystem& system, std::int64_t pid) {
  auto found = input_window(system, pid);
  if (!found) return support::fail(found.error());
  if (!*found) return support::fail(no_visible_window);
  return **found;
}

support::Status unlocked(WindowSystem& system) {
  if (system.session() != Session::active) return support::fail(desktop_refusal);
  return support::ok();
}

support::Status unique(std::int64_t pid, std::uint32_t number, const Bounds& bounds,
                       const std::vector<Window>& on_screen_rows) {
  // Scanning only part of a longer list could miss a second match, so it is refused as a whole.
  if (on_screen_rows.size() > rows_limit) return support::fail("There are too many visible windows to verify this target");
  int count = 0;
  for (const auto& row : on_screen_rows) {
    const bool takes_part = finite_bounds(row.bounds) && row.bounds == bounds && row.owner && *row.owner == pid &&
                            row.layer == normal_layer;
    if (!takes_part) continue;
    // Same owner, layer and bounds but another number: the two windows cannot be told apart by
    // position.
    if (row.number != number) return support::fail("Overlapping windows make this target ambiguous");
    ++count;
  }
  // Zero means the window has gone, moved or changed size; two or more, that its number was listed
  // repeatedly.
  if (count != 1) return support::fail("The observed window could not be uniquely identified");
  return support::ok();
}

support::Result<std::pair<double, double>> point(const Bounds& bounds, double x, double y) {
  // With x = 100 and width = 80, 100 is inside and 180 is not, so windows side by side never share
  // a point.
  const bool inside = std::isfinite(x) && std::isfinite(y) && bounds.x <= x && x < bounds.x + bounds.width &&
                      bounds.y <= y && y < bounds.y + bounds.height;
  if (!inside) return support::fail("Choose a position inside the selected application's active window");
  return std::pair{x, y};
}

support::Status foreground(WindowSystem& system, const RunningApplication& application) {
  if (system.session() != Session::active) return support::fail(desktop_refusal);
  const auto front = system.foreground();
  if (!front) return support::fail(no_foreground);
  if (*front != application.pid) return support::fail(not_in_front);
  // Process numbers are reused, so an equal pid is not enough: the entry now listed for it must
  // match as well.
  std::optional<std::string> front_entry;
  for (const auto& running : system.running())
    if (running.pid == *front) {
      front_entry = running.entry;
      break;
    }
  if (front_entry != application.entry) return support::fail(not_in_front);
  // Signal 0 delivers nothing and only tests for the process; EPERM still proves that it exists,
  // under another user.
  if (!alive(application.pid)) return support::fail(not_in_front);
  return support::ok();
}

}  // namespace platform::window_system
