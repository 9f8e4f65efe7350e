#include "src/computer/actions/computer_marker.hpp"

#include <atomic>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/window_system/checks.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/desktop/computer_tree.hpp"
#include "support/runtime.hpp"

namespace computer::desktop {

namespace ws = platform::window_system;

namespace {

using support::json::Json;

constexpr std::uint64_t kMarkerHighestNumber = 4294967295ULL;

// The first on-screen row of `pid` on layer 0 whose frame is exactly `frame`
// (no tolerance), larger than one point each way and numbered 1..2^32-1,
// among the first rows_limit rows.
std::optional<ws::TargetWindow> marker_window(const std::vector<ws::Window>& rows, std::int32_t pid,
                                              const ComputerBounds& frame) {
  const auto wanted = bounds_of(frame);
  std::size_t examined = 0;
  for (const auto& row : rows) {
    if (++examined > ws::rows_limit) break;
    if (!row.owner || *row.owner != pid || row.layer != ws::normal_layer) continue;
    const auto& b = row.bounds;
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) continue;
    if (b != wanted) continue;
    if (!(b.width > 1) || !(b.height > 1)) continue;
    if (row.number < 1 || row.number > kMarkerHighestNumber) continue;
    return ws::TargetWindow{static_cast<std::uint32_t>(row.number), b};
  }
  return std::nullopt;
}

// A number of the payload: null when it is not finite.

// The marker request waiting for the helper, by its ticket; 0: none.
std::atomic<std::uint64_t> marker_waiting{0};
std::atomic<std::uint64_t> marker_tickets{0};

// Lets the next marker through once its request is done or dropped unrun,
// whichever comes first; a later request's ticket is left alone.
struct MarkerTicket {
  std::uint64_t ticket = 0;
  ~MarkerTicket() {
    auto expected = ticket;
    marker_waiting.compare_exchange_strong(expected, 0);
  }
};

}  // namespace

std::optional<MarkerPlacement> action_marker(const std::shared_ptr<ax::Accessibility>& facility,
                                             const std::shared_ptr<support::Clock>& clock, ws::WindowSystem& system,
                                             const ws::RunningApplication& application, const ax::Element& element) {
  const std::int32_t pid = application.pid;
  // Its own application element, every question to it bounded by the marker's time-out.
  const auto owned = present(facility->application(pid));
  if (!owned) return std::nullopt;
  if (!facility->set_messaging_timeout(*owned, ax::kMarkerMessagingTimeout)) return std::nullopt;

  Tree tree(facility, clock, pid, kMarkerBudget);
  auto focused_value = tree.attribute(*owned, ax::kFocusedWindow);
  if (!focused_value) return std::nullopt;
  const auto focused = element_of(*focused_value);
  if (!focused) return std::nullopt;
  const auto frame = tree.bounds(*focused);
  if (!frame) return std::nullopt;

  // The window list's row for exactly that frame, then a second look that it
  // is the only window of the process there.
  auto rows = on_screen(system);
  if (!rows) return std::nullopt;
  const auto window = marker_window(*rows, pid, *frame);
  if (!window) return std::nullopt;
  const auto bounds = bounds_of(window->bounds);
  auto again = on_screen(system);
  if (!again) return std::nullopt;
  if (!guard::unique(pid, window->number, bounds, *again)) return std::nullopt;

  // The control: of the same process, in the focused window, its centre inside.
  auto owner = facility->pid(element);
  if (!owner || *owner != pid) return std::nullopt;
  if (element != *focused) {
    auto in_window = tree.attribute(element, ax::kWindow);
    if (!in_window || element_of(*in_window) != focused) return std::nullopt;
  }
  const auto box = tree.bounds(element);
  if (!box) return std::nullopt;
  const auto centre = point(bounds, box->x + box->width * 0.5, box->y + box->height * 0.5);
  if (!centre) return std::nullopt;
  return MarkerPlacement{bounds, centre->first, centre->second, pid, window->number};
}

std::optional<support::helper_protocol::InputMarker> marker_payload(const MarkerPlacement& placement,
                                                                    const ws::RunningApplication& running) {
  namespace wire = support::helper_protocol;
  if (!running.entry || !running.launched) return std::nullopt;
  return wire::InputMarker{
      .bounds = {wire::input_number(placement.bounds.x), wire::input_number(placement.bounds.y),
                 wire::input_number(placement.bounds.width), wire::input_number(placement.bounds.height)},
      .bundle_id = ws::entry_identifier(*running.entry),
      .launch = wire::input_number(static_cast<double>(*running.launched) / 1000.0),
      .pid = placement.pid,
      .point = {wire::input_number(placement.x), wire::input_number(placement.y)},
      .window_id = placement.window};
}

void show_action_marker(ws::WindowSystem& system, const std::optional<MarkerPlacement>& placement) {
  if (!placement) return;
  std::optional<support::helper_protocol::InputMarker> payload;
  for (const auto& running : system.running())
    if (running.pid == placement->pid) {
      payload = marker_payload(*placement, running);
      break;
    }
  if (!payload) return;  // the process has quit, or has no identity or start time
  const std::uint64_t epoch = control::EPOCH.load();

  // One request waits for the helper at most; a newer one is dropped.
  const std::uint64_t ticket = ++marker_tickets;
  std::uint64_t none = 0;
  if (!marker_waiting.compare_exchange_strong(none, ticket)) return;
  auto held = std::make_shared<MarkerTicket>();
  held->ticket = ticket;
  // `held` lives only in the task: it lets the next marker through once the
  // request is answered or failed, or the task is dropped unrun.
  runtime::spawn(
      [payload = std::move(*payload), epoch, held]() mutable -> runtime::Task<void> {
        auto showing = computer_helper::request(std::string(kMarkerAction),
                                                support::helper_protocol::payload_of(payload), epoch);
        (void)co_await std::move(showing);
        held.reset();
      },
      "computer action marker");
}

namespace testing {
bool marker_waiting() { return desktop::marker_waiting.load() != 0; }
}  // namespace testing

void show_action_marker(host::App& app, const std::optional<MarkerPlacement>& placement) {
  desktop::show_action_marker(*system_of(app), placement);
}

}  // namespace computer::desktop
