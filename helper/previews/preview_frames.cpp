/*
 * Lays out a fanned group of preview cards near a leader point, fits an image into a card, and
 * animates a rectangle toward its target. The layout scales each size, fans the results around the
 * selected one at the origin, then shrinks and shifts the whole group into the available area. The
 * motion part keeps frame, target and velocity between calls: move sets the goal, and advance is
 * then called repeatedly until it returns false.
 */
#include "helper/previews/preview_frames.hpp"

#include <algorithm>
#include <cmath>

namespace computer_use_helper::preview_frames {

namespace {

bool finite_rect(const PreviewRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// The list must not be empty, since the first rectangle seeds the bounds.
PreviewRect union_of(const std::vector<PreviewRect>& rects) {
  double min_x = rects.front().x, min_y = rects.front().y;
  double max_x = rects.front().max_x(), max_y = rects.front().max_y();
  for (const auto& r : rects) {
    min_x = std::min(min_x, r.x);
    min_y = std::min(min_y, r.y);
    max_x = std::max(max_x, r.max_x());
    max_y = std::max(max_y, r.max_y());
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

// The group relative to the front image at (0, 0): the others fanned out to
// the left (their left edges 44 apart) or to the right (their right edges 44
// beyond the front image's).
std::vector<PreviewRect> fan(const std::vector<PreviewSize>& scaled, std::size_t front, bool to_right,
                             bool bottom_aligned) {
  std::vector<PreviewRect> out(scaled.size());
  const auto& lead = scaled[front];
  out[front] = {0, 0, lead.width, lead.height};
  double m = 0;
  for (std::size_t index = 0; index < scaled.size(); ++index) {
    if (index == front) continue;
    // Counts only the cards behind, so the skipped front leaves no gap in the fan.
    m += 1;
    const auto& size = scaled[index];
    // With step 44, a front 300 wide and a first back card 200 wide, x is 144 to the right (right
    // edge 344) or -44 to the left.
    const double x = to_right ? kPreviewFanStep * m + lead.width - size.width : -kPreviewFanStep * m;
    const double y = bottom_aligned ? lead.height - size.height : 0;
    out[index] = {x, y, size.width, size.height};
  }
  return out;
}

}  // namespace

bool PreviewRect::contains_rounded(PreviewPoint p, double radius) const {
  if (!contains(p)) return false;
  // Capped at half the shorter side so corner centres cannot cross: 100 by 40 with radius 30 uses
  // 20.
  const double r = std::max(0.0, std::min({radius, width / 2, height / 2}));
  // Only the four corner squares can hold points outside the rounding.
  const double cx = p.x < x + r ? x + r : p.x > max_x() - r ? max_x() - r : p.x;
  const double cy = p.y < y + r ? y + r : p.y > max_y() - r ? max_y() - r : p.y;
  const double dx = p.x - cx, dy = p.y - cy;
  return dx * dx + dy * dy <= r * r;
}

std::vector<PreviewRect> computer_preview_frames(const std::vector<PreviewSize>& sizes, std::int64_t selected,
                                                 PreviewPoint leader, PreviewRect available, bool bottom_aligned) {
  const std::size_t n = sizes.size();
  if (n == 0) return {};
  // Still one rectangle per size, all empty, so indexes keep matching.
  if (!finite_rect(available) || !(available.width > 0) || !(available.height > 0))
    return std::vector<PreviewRect>(n);
  // Needs n above zero, or the upper bound would fall below the lower.
  const auto front = static_cast<std::size_t>(std::clamp<std::int64_t>(selected, 0, static_cast<std::int64_t>(n) - 1));

  std::vector<PreviewSize> scaled(n);
  for (std::size_t index = 0; index < n; ++index) {
    auto size = sizes[index];
    const bool usable = std::isfinite(size.width) && std::isfinite(size.height) && size.width > 0 && size.height > 0;
    if (!usable) size = kPreviewFallbackSize;
    double factor = std::min({kPreviewLargestWidth / size.width, kPreviewLargestHeight / size.height, 1.0});
    if (index != front) factor *= kPreviewBackScale;
    scaled[index] = {size.width * factor, size.height * factor};
  }
  if (!std::isfinite(leader.x)) leader.x = available.mid_x();
  if (!std::isfinite(leader.y)) leader.y = available.mid_y();

  auto layout = fan(scaled, front, false, bottom_aligned);
  // The left fan's x is negative: with leader 50 and two cards behind, it starts at 50 - 88 = -38,
  // so an area starting at 0 switches to the right.
  if (available.x > leader.x + union_of(layout).x) layout = fan(scaled, front, true, bottom_aligned);
  const auto group = union_of(layout);
  const double fit = std::min({1.0, available.width / group.width, available.height / group.height});
  // For an area 0 to 1000, a group from -88 to 300 and leader 900, this gives 700, and the cards
  // span 612 to 1000.
  const double ox =
      std::min(available.max_x() - group.max_x() * fit, std::max(leader.x, available.x - group.x * fit));
  const double oy =
      std::min(available.max_y() - group.max_y() * fit, std::max(leader.y, available.y - group.y * fit));
  for (auto& r : layout) r = {r.x * fit + ox, r.y * fit + oy, r.width * fit, r.height * fit};
  return layout;
}

PreviewRect computer_preview_image_rect(PreviewSize size, PreviewRect rect) {
  // The negated form also rejects NaN.
  if (!(size.width > 0 && size.height > 0 && rect.width > 0 && rect.height > 0)) return {};
  const double scale = std::min(rect.width / size.width, rect.height / size.height);
  const double width = size.width * scale, height = size.height * scale;
  return {rect.mid_x() - width / 2, rect.mid_y() - height / 2, width, height};
}

ComputerPreviewMotion::ComputerPreviewMotion(PreviewRect rect) {
  if (!valid(rect)) rect = {};
  frame = rect;
  target = rect;
}

bool ComputerPreviewMotion::valid(PreviewRect rect) { return finite_rect(rect) && rect.width >= 0 && rect.height >= 0; }

void ComputerPreviewMotion::move(PreviewRect to, bool immediate) {
  // An invalid rectangle leaves the previous target in force.
  if (!valid(to)) return;
  target = to;
  if (immediate) {
    frame = to;
    velocity = {};
  }
}

bool ComputerPreviewMotion::advance(double dt, bool reduce_motion) {
  if (reduce_motion) {
    frame = target;
    velocity = {};
    return false;
  }
  if (frame == target && velocity == std::array<double, 4>{}) return false;
  // No movement for an unusable time step, but true keeps the animation running.
  if (!std::isfinite(dt) || !(dt > 0)) return true;
  const double h = std::min(dt, kLongestStep);
  const double omega = kFrequency;
  const double e = std::exp(-omega * h);
  const std::array<double, 4> current{frame.x, frame.y, frame.width, frame.height};
  const std::array<double, 4> goal{target.x, target.y, target.width, target.height};
  std::array<double, 4> next{};
  bool settled = true;
  for (std::size_t c = 0; c < 4; ++c) {
    // Closed-form step of a critically damped spring, with d the offset from the goal.
    const double d = current[c] - goal[c];
    const double j = velocity[c] + omega * d;
    double value = goal[c] + (d + j * h) * e;
    double speed = (velocity[c] - j * omega * h) * e;
    // Stops overshoot, and so keeps width and height from going negative.
    const double clamped = std::clamp(value, std::min(current[c], goal[c]), std::max(current[c], goal[c]));
    if (clamped != value) {
      value = clamped;
      speed = 0;
    }
    next[c] = value;
    velocity[c] = speed;
    if (!(std::abs(value - goal[c]) < kSettledDistance && std::abs(speed) < kSettledSpeed)) settled = false;
  }
  if (settled) {
    // Snapping to the exact target lets the equality test above end later calls.
    frame = target;
    velocity = {};
    return false;
  }
  frame = {next[0], next[1], next[2], next[3]};
  return true;
}

}  // namespace computer_use_helper::preview_frames
