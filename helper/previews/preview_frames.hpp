// The pure geometry and motion of the previews: where each shown card's image
// goes (a fanned group hanging from the front image's top-left corner), how an
// image fits a rectangle, and the critically damped spring that moves a card
// frame to its place. All in points of the previews stack's flipped space
// (y grows downward; a rectangle's minimum y is its top edge).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace computer_use_helper::preview_frames {

struct PreviewPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const PreviewPoint&, const PreviewPoint&) = default;
};

struct PreviewSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const PreviewSize&, const PreviewSize&) = default;
};

struct PreviewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  double mid_x() const { return x + width / 2; }
  double mid_y() const { return y + height / 2; }
  PreviewRect inset(double by) const { return {x + by, y + by, width - 2 * by, height - 2 * by}; }
  bool contains(PreviewPoint p) const { return p.x >= x && p.x < max_x() && p.y >= y && p.y < max_y(); }
  // Inside the rectangle with its corners rounded by `radius`.
  bool contains_rounded(PreviewPoint p, double radius) const;
  friend bool operator==(const PreviewRect&, const PreviewRect&) = default;
};

inline constexpr double kPreviewLargestWidth = 400;
inline constexpr double kPreviewLargestHeight = 340;
inline constexpr PreviewSize kPreviewFallbackSize{320, 180};
inline constexpr double kPreviewBackScale = 0.84;
inline constexpr double kPreviewFanStep = 44;

// One image rectangle per size, in the same order. `selected` is the front
// card's index (clamped), `leader` the place for the front image's top-left
// corner, kept so that the group stays inside `available`.
std::vector<PreviewRect> computer_preview_frames(const std::vector<PreviewSize>& sizes, std::int64_t selected,
                                                 PreviewPoint leader, PreviewRect available, bool bottom_aligned);

// The size fitted (aspect kept, possibly enlarged) and centred in `rect`; the
// zero rectangle when either is empty.
PreviewRect computer_preview_image_rect(PreviewSize size, PreviewRect rect);

// One card frame moving to its target with a critically damped spring that
// never overshoots.
struct ComputerPreviewMotion {
  static constexpr double kFrequency = 20;     // per second
  static constexpr double kLongestStep = 0.05;  // seconds
  static constexpr double kSettledDistance = 0.05;
  static constexpr double kSettledSpeed = 0.5;

  PreviewRect frame;
  PreviewRect target;
  std::array<double, 4> velocity{};  // x, y, width, height, points per second

  ComputerPreviewMotion() = default;
  // Starts at rest on the rectangle (the zero rectangle when it is not valid).
  explicit ComputerPreviewMotion(PreviewRect rect);

  // Finite, with a width and height that are not negative.
  static bool valid(PreviewRect rect);
  // A new target (ignored when not valid); `immediate` also jumps there.
  void move(PreviewRect to, bool immediate);
  // One spring step of `dt` seconds (at most 0.05 counted); true while it has
  // not settled.
  bool advance(double dt, bool reduce_motion);
};

}  // namespace computer_use_helper::preview_frames
