// The previews' pure geometry and motion: the fanned frame layout, the image
// fit and the card spring, with their edge cases as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helper/previews/preview_frames.hpp"

namespace {

using computer_use_helper::preview_frames::computer_preview_frames;
using computer_use_helper::preview_frames::computer_preview_image_rect;
using computer_use_helper::preview_frames::ComputerPreviewMotion;
using computer_use_helper::preview_frames::PreviewPoint;
using computer_use_helper::preview_frames::PreviewRect;
using computer_use_helper::preview_frames::PreviewSize;

// A NaN is unequal to everything, itself included, so it stands among the inputs and never in an
// expected rectangle.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Spans x from 20 to 880 and y from 70 to 680, the limits behind the clamped and centred results
// below.
constexpr PreviewRect kAvailable{20, 70, 860, 610};
constexpr PreviewSize k800x600{800, 600};

// Compares with a tolerance because products such as 320 * 0.84 need not be exact in binary. A NaN
// in a result fails too, since its distance from the wanted value is not within 1e-9.
void expect_rects(const std::vector<PreviewRect>& got, const std::vector<PreviewRect>& want, const char* name) {
  // Ends this helper on a size mismatch, before the loop could index past the shorter list; the
  // caller still goes on to its next case.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t index = 0; index < got.size(); ++index) {
    EXPECT_NEAR(got[index].x, want[index].x, 1e-9) << name << " #" << index;
    EXPECT_NEAR(got[index].y, want[index].y, 1e-9) << name << " #" << index;
    EXPECT_NEAR(got[index].width, want[index].width, 1e-9) << name << " #" << index;
    EXPECT_NEAR(got[index].height, want[index].height, 1e-9) << name << " #" << index;
  }
}

// Filled by position in the table, so the order of the members matters. `want` follows the order
// of `sizes`, whichever image is selected.
struct FramesCase {
  const char* name;
  std::vector<PreviewSize> sizes;
  // Signed, so that a case can pass an index below zero.
  std::int64_t selected;
  PreviewPoint leader;
  PreviewRect available;
  bool bottom_aligned;
  std::vector<PreviewRect> want;
};

TEST(PreviewFrames, LaysOutTheGroupAroundTheFrontImage) {
  // The leader is the front image's top left corner. For a 400 x 300 image, (2000, -50) is clamped
  // to x = 880 - 400 = 480 and y = 70. A leader that is not finite becomes (20 + 430, 70 + 305) =
  // (450, 375), which places the corner there, not the image's centre.
  const FramesCase cases[] = {
      {"one image, scaled down to 400 wide", {k800x600}, 0, {470, 140}, kAvailable, false, {{470, 140, 400, 300}}},
      {"the other card is scaled by 0.84 and fanned 44 to the left",
       {k800x600, k800x600}, 1, {470, 140}, kAvailable, false, {{426, 140, 336, 252}, {470, 140, 400, 300}}},
      {"no room on the left: fanned to the right, right edge 44 beyond the front's",
       {k800x600, k800x600}, 1, {40, 140}, kAvailable, false, {{148, 140, 336, 252}, {40, 140, 400, 300}}},
      {"bottom aligned: both bottom edges equal",
       {k800x600, k800x600}, 1, {470, 140}, kAvailable, true, {{426, 188, 336, 252}, {470, 140, 400, 300}}},
      {"a group twice the available width is scaled by 0.5 as a whole",
       {{400, 300}}, 0, {0, 0}, {0, 0, 200, 600}, false, {{0, 0, 200, 150}}},
      {"small images are never enlarged", {{100, 50}}, 0, {470, 140}, kAvailable, false, {{470, 140, 100, 50}}},
      {"unusable sizes are laid out as 320 x 180, the back one scaled by 0.84",
       {{0, 0}, {kNaN, 10}}, 0, {470, 140}, kAvailable, false, {{470, 140, 320, 180}, {426, 140, 268.8, 151.2}}},
      {"a negative index is the first",
       {k800x600, k800x600, k800x600}, -3, {470, 140}, kAvailable, false,
       {{470, 140, 400, 300}, {426, 140, 336, 252}, {382, 140, 336, 252}}},
      {"an index past the end is the last",
       {k800x600, k800x600, k800x600}, 99, {470, 140}, kAvailable, false,
       {{426, 140, 336, 252}, {382, 140, 336, 252}, {470, 140, 400, 300}}},
      {"a leader that is not finite is the available rectangle's middle",
       {{400, 300}}, 0, {kNaN, kInf}, kAvailable, false, {{450, 375, 400, 300}}},
      {"a leader outside is clamped so the group stays inside",
       {{400, 300}}, 0, {2000, -50}, kAvailable, false, {{480, 70, 400, 300}}},
      {"no sizes: nothing", {}, 0, {470, 140}, kAvailable, false, {}},
      {"an empty available rectangle: zero rectangles",
       {k800x600, k800x600}, 0, {470, 140}, {20, 70, 0, 610}, false, {{}, {}}},
      {"a non-finite available rectangle: zero rectangles", {k800x600}, 0, {470, 140}, {kNaN, 70, 860, 610}, false,
       {{}}},
  };
  for (const auto& c : cases)
    expect_rects(computer_preview_frames(c.sizes, c.selected, c.leader, c.available, c.bottom_aligned), c.want,
                 c.name);
}

// Unlike the frame layout, the fit may enlarge. 100 x 50 into 400 x 400 takes the smaller of the
// factors 4 and 8, giving 400 x 200 with (400 - 200) / 2 = 100 left above it.
TEST(PreviewFrames, FitsAnImageIntoARectangle) {
  struct Case {
    const char* name;
    PreviewSize size;
    PreviewRect rect;
    PreviewRect want;
  };
  const Case cases[] = {
      {"wide image, centred vertically", {100, 50}, {0, 0, 400, 400}, {0, 100, 400, 200}},
      {"enlarged and centred", {10, 10}, {5, 5, 20, 40}, {5, 15, 20, 20}},
      {"empty size", {0, 50}, {0, 0, 400, 400}, {}},
      {"empty rectangle", {100, 50}, {0, 0, 400, 0}, {}},
      {"not a number", {kNaN, 50}, {0, 0, 400, 400}, {}},
  };
  // Wraps the single rectangles in lists to reuse the tolerant comparison.
  for (const auto& c : cases) expect_rects({computer_preview_image_rect(c.size, c.rect)}, {c.want}, c.name);
}

TEST(PreviewMotion, SettlesOnItsTargetWithoutOvershooting) {
  ComputerPreviewMotion motion({0, 0, 100, 100});
  motion.move({100, 0, 100, 100}, false);
  double last = 0;
  int steps = 0;
  // `advance` returns true while the card is still under way, so the step that settles it ends the
  // loop and is checked below instead.
  while (motion.advance(1.0 / 60, false)) {
    ASSERT_GE(motion.frame.x, last);
    ASSERT_LE(motion.frame.x, 100);
    EXPECT_EQ(motion.frame.y, 0);
    EXPECT_EQ(motion.frame.width, 100);
    last = motion.frame.x;
    // 600 steps are ten seconds of motion. The assertion leaves the test, so a spring that never
    // rests cannot hang it.
    ASSERT_LT(++steps, 600) << "never settles";
  }
  EXPECT_GT(steps, 5);  // it moved in steps, not at once
  // The comparison is exact: the last step has to land on the target itself, not just near it.
  EXPECT_EQ(motion.frame, (PreviewRect{100, 0, 100, 100}));
  EXPECT_EQ(motion.velocity, (std::array<double, 4>{}));
  EXPECT_FALSE(motion.advance(1.0 / 60, false)) << "at rest";
}

TEST(PreviewMotion, StepsThatAreNotUsableChangeNothing) {
  for (const double dt : {0.0, -1.0, kNaN, kInf}) {
    ComputerPreviewMotion motion({0, 0, 100, 100});
    motion.move({100, 0, 100, 100}, false);
    // True here means that the target is still ahead, though the step moved nothing.
    EXPECT_TRUE(motion.advance(dt, false)) << dt;
    EXPECT_EQ(motion.frame, (PreviewRect{0, 0, 100, 100})) << dt;
    EXPECT_EQ(motion.velocity, (std::array<double, 4>{})) << dt;
  }
  // A late step counts as 0.05 s.
  ComputerPreviewMotion late({0, 0, 100, 100});
  // Takes the longest step directly, so both cards go through the same arithmetic and can be
  // compared exactly.
  ComputerPreviewMotion capped({0, 0, 100, 100});
  late.move({100, 0, 100, 100}, false);
  capped.move({100, 0, 100, 100}, false);
  EXPECT_TRUE(late.advance(1.0, false));
  EXPECT_TRUE(capped.advance(0.05, false));
  EXPECT_EQ(late.frame, capped.frame);
  EXPECT_EQ(late.velocity, capped.velocity);
  // Without this, two cards that both stood still would pass.
  EXPECT_GT(late.frame.x, 0);
}

TEST(PreviewMotion, JumpsAndRefusals) {
  ComputerPreviewMotion reduced({0, 0, 100, 100});
  reduced.move({50, 60, 70, 80}, false);
  EXPECT_FALSE(reduced.advance(1.0 / 60, true)) << "reduce motion places the frame at once";
  EXPECT_EQ(reduced.frame, (PreviewRect{50, 60, 70, 80}));

  ComputerPreviewMotion moving({0, 0, 100, 100});
  moving.move({100, 0, 100, 100}, false);
  // One step first, so that the card is under way when the jump comes.
  moving.advance(1.0 / 60, false);
  moving.move({10, 20, 30, 40}, true);
  EXPECT_EQ(moving.frame, (PreviewRect{10, 20, 30, 40}));
  EXPECT_EQ(moving.velocity, (std::array<double, 4>{}));
  // Tries a negative width with the jump and a NaN without it, as both ways have to keep the
  // earlier target.
  moving.move({0, 0, -5, 10}, true);
  moving.move({kNaN, 0, 5, 10}, false);
  EXPECT_EQ(moving.target, (PreviewRect{10, 20, 30, 40})) << "invalid targets are ignored";
  EXPECT_EQ(moving.frame, (PreviewRect{10, 20, 30, 40}));

  // One bad value voids the whole rectangle, for the frame and the target alike.
  EXPECT_EQ(ComputerPreviewMotion({1, 2, -3, 4}).frame, PreviewRect{}) << "starts at zero from an invalid rectangle";
  EXPECT_EQ(ComputerPreviewMotion({kInf, 2, 3, 4}).target, PreviewRect{});
}

}  // namespace
