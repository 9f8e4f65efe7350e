#include "helper/input/input_plan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace computer_use_helper::input_plan {

using support::Result;
using support::Status;

namespace {

// One step of a pointer glide lasts about a frame.
constexpr double kInputFrameMs = 16;
// Shorter approaches press at once.
constexpr double kInputApproachMinimum = 2;

input_action::ComputerInputPoint input_lerp(input_action::ComputerInputPoint from, input_action::ComputerInputPoint to,
                                            double progress) {
  return {from.x + progress * (to.x - from.x), from.y + progress * (to.y - from.y)};
}

bool input_finite(input_action::ComputerInputPoint point) { return std::isfinite(point.x) && std::isfinite(point.y); }

ComputerInputStep input_step(double wait_ms, bool check, ComputerInputEvent::Variant event) {
  return {wait_ms, check, {ComputerInputEvent{std::move(event)}}};
}

std::uint32_t input_glide_steps(std::uint32_t duration_ms) {
  return static_cast<std::uint32_t>(std::ceil(duration_ms / kInputFrameMs));
}

struct InputPlanner {
  const std::optional<input_action::ComputerInputPoint>& cursor;
  const input_action::ComputerInputRect& bounds;  // present for every pointer kind once validated

  ComputerInputPlan operator()(const input_action::ComputerInputAction::Click& click) const {
    const input_action::ComputerInputPoint start = cursor && bounds.contains(*cursor) ? *cursor : bounds.centre();
    const auto approach = computer_input_approach(start, click.point, bounds);
    ComputerInputPlan plan;
    const double wait = approach.path.empty() ? 0 : approach.duration_ms / double(approach.path.size());
    for (const auto& point : approach.path)
      plan.steps.push_back(input_step(wait, true, ComputerInputEvent::Move{point, false}));
    plan.steps.push_back({0,
                          false,
                          {{ComputerInputEvent::Down{click.point, click.right}},
                           {ComputerInputEvent::Up{click.point, click.right}}}});
    return plan;
  }

  ComputerInputPlan operator()(const input_action::ComputerInputAction::Move& move) const {
    ComputerInputPlan plan;
    input_action::ComputerInputPoint start;
    if (cursor && bounds.contains(*cursor)) {
      start = *cursor;
    } else {
      start = cursor && input_finite(*cursor) ? bounds.inset().clamp(*cursor) : bounds.centre();
      plan.steps.push_back(input_step(0, false, ComputerInputEvent::Move{start, false}));
    }
    const auto steps = input_glide_steps(move.duration_ms);
    for (std::uint32_t i = 1; i <= steps; ++i)
      plan.steps.push_back(input_step(move.duration_ms / double(steps), true,
                                      ComputerInputEvent::Move{input_lerp(start, move.point, i / double(steps)), false}));
    return plan;
  }

  ComputerInputPlan operator()(const input_action::ComputerInputAction::Drag& drag) const {
    ComputerInputPlan plan;
    plan.release = drag.from;
    plan.steps.push_back(input_step(0, false, ComputerInputEvent::Down{drag.from, false}));
    const auto steps = input_glide_steps(drag.duration_ms);
    for (std::uint32_t i = 1; i <= steps; ++i)
      plan.steps.push_back(input_step(drag.duration_ms / double(steps), true,
                                      ComputerInputEvent::Move{input_lerp(drag.from, drag.to, i / double(steps)), true}));
    return plan;
  }

  ComputerInputPlan operator()(const input_action::ComputerInputAction::Type& type) const {
    ComputerInputPlan plan;
    for (auto& chunk : input_action::computer_input_chunks(type.text))
      plan.steps.push_back(input_step(0, true, ComputerInputEvent::Unicode{std::move(chunk)}));
    return plan;
  }

  ComputerInputPlan operator()(const input_action::ComputerInputAction::Key& key) const {
    return {{input_step(0, false, key)}, std::nullopt};
  }

  ComputerInputPlan operator()(const input_action::ComputerInputAction::Scroll& scroll) const {
    return {{input_step(0, false, scroll)}, std::nullopt};
  }
};

}  // namespace

bool ComputerInputEvent::pointer() const {
  return !std::holds_alternative<Unicode>(value) && !std::holds_alternative<Key>(value);
}

std::optional<input_action::ComputerInputPoint> ComputerInputEvent::point() const {
  return std::visit(
      [](const auto& event) -> std::optional<input_action::ComputerInputPoint> {
        if constexpr (requires { event.point; })
          return event.point;
        else
          return std::nullopt;
      },
      value);
}

ComputerInputApproach computer_input_approach(input_action::ComputerInputPoint from,
                                              input_action::ComputerInputPoint to,
                                              const input_action::ComputerInputRect& bounds) {
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double length = std::hypot(dx, dy);
  // Also a start or end that is not finite: no glide, the press lands at once.
  if (!(length >= kInputApproachMinimum)) return {};
  ComputerInputApproach approach;
  approach.duration_ms = static_cast<std::uint32_t>(std::trunc(std::clamp(0.35 * length + 120, 160.0, 420.0)));
  const auto count = std::max<std::uint32_t>(6, input_glide_steps(approach.duration_ms));
  double bend = std::min(0.12 * length, 60.0);
  if (std::fmod(std::trunc(to.x + to.y), 2.0) != 0) bend = -bend;
  approach.control = {(from.x + to.x) / 2 - dy / length * bend, (from.y + to.y) / 2 + dx / length * bend};
  const input_action::ComputerInputPoint control = approach.control;
  const auto inset = bounds.inset();
  approach.path.reserve(count + 1);
  for (std::uint32_t i = 1; i <= count; ++i) {
    const double p = i / double(count);
    const double e = p < 0.5 ? 2 * p * p : 1 - (2 - 2 * p) * (2 - 2 * p) / 2;
    const double a = (1 - e) * (1 - e), b = 2 * (1 - e) * e, c = e * e;
    approach.path.push_back(
        inset.clamp({a * from.x + b * control.x + c * to.x, a * from.y + b * control.y + c * to.y}));
  }
  approach.path.push_back(to);
  return approach;
}

Result<ComputerInputPlan> computer_input_plan(const input_action::ComputerInputAction& action,
                                              const std::optional<input_action::ComputerInputPoint>& cursor,
                                              const std::optional<input_action::ComputerInputRect>& bounds) {
  TRY_STATUS(action.validate(bounds));
  // Validation leaves bounds absent only for "type" and "key", which do not read them.
  const input_action::ComputerInputRect window = bounds.value_or(input_action::ComputerInputRect{});
  return std::visit(InputPlanner{cursor, window}, action.value);
}

Status computer_input_sequence(const input_action::ComputerInputAction& action,
                               const std::optional<input_action::ComputerInputPoint>& cursor,
                               const std::optional<input_action::ComputerInputRect>& bounds,
                               const ComputerInputOperations& operations) {
  const auto plan = TRY(computer_input_plan(action, cursor, bounds));
  TRY_STATUS(operations.check());
  std::optional<input_action::ComputerInputPoint> last = plan.release;
  Status outcome = support::ok();
  // Where the pace started, and how far into it the next step is due.
  std::optional<support::Clock::Monotonic> paced_from;
  double due_ms = 0;
  for (const auto& step : plan.steps) {
    if (step.wait_ms > 0) {
      const auto now = operations.now();
      if (!paced_from) paced_from = now;
      due_ms += step.wait_ms;
      const auto due = *paced_from + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::duration<double, std::milli>(due_ms));
      if (due > now) operations.wait(std::chrono::duration<double>(due - now).count());
    }
    if (step.check) {
      outcome = operations.check();
      if (!outcome) break;
    }
    outcome = operations.deliver(step.events);
    if (!outcome) break;
    for (const auto& event : step.events)
      if (const auto point = event.point()) last = point;
  }
  if (plan.release) operations.release(*last);
  return outcome;
}

std::optional<input_action::ComputerInputPoint> computer_input_cursor(const std::optional<ComputerInputPosition>& last,
                                                                      const ComputerInputWindowIdentity& target,
                                                                      std::uint64_t epoch) {
  if (!last || last->epoch != epoch || !(last->target == target)) return std::nullopt;
  return last->point;
}

ComputerInputFocusRead computer_input_focus_read(const input_action::ComputerInputAction& action,
                                                 bool target_has_window, std::optional<std::int32_t> frontmost,
                                                 std::int32_t pid, bool strict_focus) {
  if (!action.keyboard() || !target_has_window) return {};
  if (frontmost == pid && !strict_focus) return {};
  return {true, action.typing() && strict_focus};
}

std::int64_t ComputerInputNumber::next() {
  auto current = value_.load();
  std::int64_t taken;
  do {
    taken = current >= kLast ? 1 : current + 1;
  } while (!value_.compare_exchange_weak(current, taken));
  return taken;
}

ComputerInputNumber& computer_input_number() {
  static ComputerInputNumber number;
  return number;
}

}  // namespace computer_use_helper::input_plan
