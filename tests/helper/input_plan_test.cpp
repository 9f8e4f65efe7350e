// The planning of input actions: the approach glide before a click, the
// steps of each kind with their pauses and checks, the run of a plan through
// recording operations (a drag's button released on every path), and the
// event number's wrap.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/input/input_plan.hpp"
#include "support/clock.hpp"

namespace {

namespace helper = computer_use_helper;
using helper::input_action::ComputerInputAction;
using helper::input_action::ComputerInputPoint;
using helper::input_action::ComputerInputRect;
using helper::input_plan::ComputerInputEvent;
using helper::input_plan::ComputerInputPlan;

using Click = ComputerInputAction::Click;
using Move = ComputerInputAction::Move;
using Drag = ComputerInputAction::Drag;
using Type = ComputerInputAction::Type;
using Key = ComputerInputAction::Key;
using Scroll = ComputerInputAction::Scroll;

// Builds the action directly, without the parser's or the window's checks, so the refusal of a bad
// action has to come from the planner.
ComputerInputAction plan_act(ComputerInputAction::Variant value) { return {std::move(value)}; }

// A short text for an event, for transcripts.
std::string plan_describe(const ComputerInputEvent& event) {
  // One overload per event kind. std::visit needs a match for each alternative, so adding a kind
  // of event without describing it here stops the build.
  struct Describe {
    std::string operator()(const ComputerInputEvent::Move& e) const {
      // A move with the button held is written as "drag". {:g} keeps six significant digits, so
      // 100 + 320/7 appears as 145.714, and the transcripts compare coordinates at that precision.
      return fmt::format("{} {:g},{:g}", e.held ? "drag" : "move", e.point.x, e.point.y);
    }
    std::string operator()(const ComputerInputEvent::Down& e) const {
      return fmt::format("down{} {:g},{:g}", e.right ? " right" : "", e.point.x, e.point.y);
    }
    std::string operator()(const ComputerInputEvent::Up& e) const {
      return fmt::format("up{} {:g},{:g}", e.right ? " right" : "", e.point.x, e.point.y);
    }
    // Gives only the number of UTF-16 units; the content of chunks is compared in the tests of the
    // chunks themselves.
    std::string operator()(const ComputerInputEvent::Unicode& e) const { return fmt::format("text {}", e.units.size()); }
    std::string operator()(const ComputerInputEvent::Key& e) const { return fmt::format("key {} {:#x}", e.code, e.flags); }
    std::string operator()(const ComputerInputEvent::Scroll& e) const {
      return fmt::format("scroll {:g},{:g} {} {}", e.point.x, e.point.y, e.dx, e.dy);
    }
  };
  return std::visit(Describe{}, event.value);
}

// From 100,100 to 400,500 the way is 500 points long. The control point 202,336 lies 48 left of
// and 36 below the middle 250,300, which is 60 points at a right angle to the way.
TEST(InputApproach, WorkedExample) {
  const ComputerInputRect large{0, 0, 2000, 2000};
  const auto approach = helper::input_plan::computer_input_approach({100, 100}, {400, 500}, large);
  EXPECT_EQ(approach.duration_ms, 295u);
  EXPECT_DOUBLE_EQ(approach.control.x, 202);
  EXPECT_DOUBLE_EQ(approach.control.y, 336);
  ASSERT_EQ(approach.path.size(), 20u);  // 19 eased points and the end point
  // These figures match a quadratic curve at an eased share of 2 · (1/19)², about 0.0055: x is 100
  // + 2 · 0.0055 · 0.9945 · 102, about 101.1, where 102 is the control point's distance from the
  // start. An even pace would already be much further along.
  EXPECT_NEAR(approach.path.front().x, 101.1, 0.05);
  EXPECT_NEAR(approach.path.front().y, 102.6, 0.05);
  // The nineteenth eased point already reaches the end and the exact end point is added after it,
  // so the last two entries are equal.
  EXPECT_EQ(approach.path[18], (ComputerInputPoint{400, 500}));
  EXPECT_EQ(approach.path[19], (ComputerInputPoint{400, 500}));
  // Eased: short steps at both ends, the longest in the middle.
  const auto step = [&](std::size_t i) {
    return std::hypot(approach.path[i + 1].x - approach.path[i].x, approach.path[i + 1].y - approach.path[i].y);
  };
  // Step 18, between the two equal end points, has length zero. Step 17 is therefore the last one
  // that shows the slowing down.
  EXPECT_LT(step(0), step(9));
  EXPECT_LT(step(17), step(9));
}

// The expected times fit 120 ms plus 0.35 ms per point, cut to whole milliseconds and held between
// 160 and 420: 301 points give 225.35, hence 225. The point counts fit one per started 16 ms plus
// the end point: 225 / 16 rounds up to 15, hence 16.
TEST(InputApproach, DurationPointCountAndBend) {
  const ComputerInputRect large{-5000, -5000, 10000, 10000};
  struct Case {
    const char* name;
    ComputerInputPoint from, to;
    std::uint32_t duration_ms;
    std::size_t points;  // the path, end point included
    int side;            // +1: the control point is left of the way (from the start), -1: right, 0: no path
  };
  // The expected sides fit the parity of the whole part of the end point's x + y: 100 is even and
  // gives +1, 101 is odd and gives -1. 100.9 counts as 100. -101.5 counts as -101, which is odd;
  // rounding down would give -102 and the opposite side. In the first row the way is only about
  // 1.41 points long, so there is neither time nor path.
  const Case cases[] = {
      {"shorter than 2 points: no glide", {100, 100}, {101, 101}, 0, 0, 0},
      {"2 points: the shortest glide, at the least time", {100, 100}, {102, 100}, 160, 11, 1},
      {"clamped to 160 ms", {0, 0}, {100, 0}, 160, 11, 1},
      {"in between, truncated", {0, 0}, {0, 301}, 225, 16, -1},
      {"clamped to 420 ms", {0, 0}, {3000, 0}, 420, 28, 1},
      {"odd whole part bends the other way", {0, 0}, {101, 0}, 160, 11, -1},
      {"the fraction does not count", {0, 0}, {100.9, 0}, 160, 11, 1},
      {"whole part toward zero of a negative sum", {0, 0}, {-101.5, 0}, 160, 11, -1},
  };
  for (const auto& c : cases) {
    const auto approach = helper::input_plan::computer_input_approach(c.from, c.to, large);
    EXPECT_EQ(approach.duration_ms, c.duration_ms) << c.name;
    EXPECT_EQ(approach.path.size(), c.points) << c.name;
    // An empty path has no back() and no bend to check.
    if (c.side == 0) continue;
    EXPECT_EQ(approach.path.back(), c.to) << c.name;
    // The cross product of the way and the control point's offset from the start.
    const double cross = (c.to.x - c.from.x) * (approach.control.y - c.from.y) -
                         (c.to.y - c.from.y) * (approach.control.x - c.from.x);
    // Only the sign matters. A control point exactly on the straight line would give zero and
    // count as -1, so a missing bend fails the rows that expect +1.
    EXPECT_EQ(cross > 0 ? 1 : -1, c.side) << c.name;
  }
}

// Points on the curve are held inside the window, but the control point is not: it may lie
// outside, and the curve then runs along the border.
TEST(InputApproach, StaysInsideTheWindow) {
  // Along the left edge, bent outwards: the curve is clamped to one point inside.
  const ComputerInputRect window{100, 100, 400, 600};
  // Start and end are 1 and 2 points from the left edge at x 100, so almost any bend to the left
  // leaves the window.
  const auto approach = helper::input_plan::computer_input_approach({101, 200}, {102, 600}, window);
  ASSERT_FALSE(approach.path.empty());
  // Shows that the curve really bends outwards here; without that, the limits below would hold
  // without any clamping.
  EXPECT_LT(approach.control.x, 100);
  bool clamped = false;
  for (const auto& point : approach.path) {
    // The window spans x 100 to 500, and one point inside each edge gives 101 to 499.
    EXPECT_GE(point.x, 101);
    EXPECT_LE(point.x, 499);
    clamped = clamped || point.x == 101;
  }
  // At least one point must sit exactly on the limit, which proves that the clamp was reached and
  // the curve did not merely stay inside by itself.
  EXPECT_TRUE(clamped);
  // A window of 1.5 points wide keeps the glide on its middle line.
  const ComputerInputRect narrow{10, 0, 1.5, 400};
  // One point inside each edge would give a left limit of 11 and a right limit of 10.5, a range
  // with nothing in it. The middle 10 + 0.75 = 10.75 is used instead.
  const auto path = helper::input_plan::computer_input_approach({10.2, 10}, {11, 300}, narrow).path;
  ASSERT_FALSE(path.empty());
  // The last point is left out because the path ends on the requested target itself, here x 11,
  // and not on the middle line.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) EXPECT_DOUBLE_EQ(path[i].x, 10.75);
  EXPECT_EQ(path.back(), (ComputerInputPoint{11, 300}));
}

// A plan is compared by its number of steps and the text of its first and last step, which shows
// where the glide starts, its pace and what is done at the end.
struct PlanCase {
  const char* name;
  ComputerInputAction action;
  // The last known pointer position. Empty means that none is known, and the plan has to choose a
  // starting point itself.
  std::optional<ComputerInputPoint> cursor;
  std::size_t steps;
  // The first and last steps as wait/check/events, e.g. "14.75 check move 101,102".
  std::string first;
  std::string last;
};

// Writes a step in the order in which it runs: the pause, the check if there is one, then its
// events in sequence. The events go through the overload above.
std::string plan_describe(const helper::input_plan::ComputerInputStep& step) {
  std::string out = fmt::format("{:g}{}", step.wait_ms, step.check ? " check" : "");
  for (const auto& event : step.events) out += " " + plan_describe(event);
  return out;
}

TEST(InputPlan, StepsPerKind) {
  const ComputerInputRect window{0, 0, 800, 600};  // centre 400,300
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A glide has one step per started 16 ms: a 100 ms move has 7 steps of 14.2857 ms and a 500 ms
  // drag 32 of 15.625. A move without a usable start adds an opening move without pause or check,
  // so 125 becomes 126. A cursor outside is clamped for a move (-50,900 becomes 1,599), but a
  // click then starts from the centre: 400,300 is 1 point from 401,300, so it presses at once.
  // Press and release of a click share one step, so nothing can come between them.
  const PlanCase cases[] = {
      {"click from a cursor under 2 points away presses at once", plan_act(Click{{301, 300}, false}),
       ComputerInputPoint{300, 300}, 1, "0 down 301,300 up 301,300", "0 down 301,300 up 301,300"},
      {"click without a cursor glides from the centre", plan_act(Click{{400, 302}, true}), std::nullopt, 12,
       "14.5455 check move 399.991,300.04", "0 down right 400,302 up right 400,302"},
      {"click from a cursor outside glides from the centre", plan_act(Click{{401, 300}, false}),
       ComputerInputPoint{900, 300}, 1, "0 down 401,300 up 401,300", "0 down 401,300 up 401,300"},
      {"move of 2000 ms from a cursor inside", plan_act(Move{{700, 300}, 2000}), ComputerInputPoint{100, 300}, 125,
       "16 check move 104.8,300", "16 check move 700,300"},
      {"move of 2000 ms without a cursor starts at the centre", plan_act(Move{{700, 300}, 2000}), std::nullopt, 126,
       "0 move 400,300", "16 check move 700,300"},
      {"move from a cursor outside starts clamped inside", plan_act(Move{{700, 300}, 100}), ComputerInputPoint{-50, 900},
       8, "0 move 1,599", "14.2857 check move 700,300"},
      {"move from a cursor that is not a number starts at the centre", plan_act(Move{{700, 300}, 100}),
       ComputerInputPoint{nan, 10}, 8, "0 move 400,300", "14.2857 check move 700,300"},
      {"drag of 500 ms: a press and 32 held moves", plan_act(Drag{{100, 100}, {420, 100}, 500}), std::nullopt, 33,
       "0 down 100,100", "15.625 check drag 420,100"},
      {"type of 45 characters: three chunks, no pauses", plan_act(Type{std::string(45, 'x')}), std::nullopt, 3,
       "0 check text 20", "0 check text 5"},
      {"key", plan_act(Key{36, 0x20000}), std::nullopt, 1, "0 key 36 0x20000", "0 key 36 0x20000"},
      {"scroll", plan_act(Scroll{{10, 20}, 10, -40}), std::nullopt, 1, "0 scroll 10,20 10 -40", "0 scroll 10,20 10 -40"},
  };
  for (const auto& c : cases) {
    const auto plan = helper::input_plan::computer_input_plan(c.action, c.cursor, window);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    ASSERT_EQ(plan->steps.size(), c.steps) << c.name;
    EXPECT_EQ(plan_describe(plan->steps.front()), c.first) << c.name;
    EXPECT_EQ(plan_describe(plan->steps.back()), c.last) << c.name;
    // Only a drag leaves a button down between steps, so only its plan carries a release, to be
    // used when the run ends early as well as at its end.
    EXPECT_EQ(plan->release.has_value(), std::holds_alternative<Drag>(c.action.value)) << c.name;
  }
}

// The same points as the approach's worked example, now as a whole plan: 295 ms shared by 20 glide
// steps is 14.75 ms each.
TEST(InputPlan, WorkedExampleAsAClick) {
  const ComputerInputRect window{0, 0, 2000, 2000};
  const auto plan =
      helper::input_plan::computer_input_plan(plan_act(Click{{400, 500}, false}), ComputerInputPoint{100, 100}, window);
  ASSERT_TRUE(plan.has_value());
  // An ASSERT, because the lines below index up to step 20.
  ASSERT_EQ(plan->steps.size(), 21u);  // 20 glide points, then the press
  double waited = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_DOUBLE_EQ(plan->steps[i].wait_ms, 14.75);
    EXPECT_TRUE(plan->steps[i].check);
    waited += plan->steps[i].wait_ms;
  }
  EXPECT_DOUBLE_EQ(waited, 295);
  // The press follows the last glide step without a further pause or check.
  EXPECT_EQ(plan_describe(plan->steps[20]), "0 down 400,500 up 400,500");
}

// Drags and moves run straight and at an even speed, unlike the eased and bent approach before a
// click.
TEST(InputPlan, EvenlyPacedGlides) {
  const ComputerInputRect window{0, 0, 800, 600};
  const auto drag =
      helper::input_plan::computer_input_plan(plan_act(Drag{{100, 100}, {420, 260}, 500}), std::nullopt, window);
  ASSERT_TRUE(drag.has_value());
  // Starts at 1 because step 0 is the press. The 32 held moves go 10 points right and 5 down each,
  // so step 32 lands on 420,260.
  for (std::size_t i = 1; i < drag->steps.size(); ++i) {
    const auto& move = std::get<ComputerInputEvent::Move>(drag->steps[i].events.at(0).value);
    EXPECT_TRUE(move.held);
    // 320.0 keeps the sum in floating point, as i is an integer.
    EXPECT_DOUBLE_EQ(move.point.x, 100 + 320.0 * i / 32);
    EXPECT_DOUBLE_EQ(move.point.y, 100 + 160.0 * i / 32);
  }
  const auto move =
      helper::input_plan::computer_input_plan(plan_act(Move{{700, 300}, 1000}), ComputerInputPoint{100, 300}, window);
  ASSERT_TRUE(move.has_value());
  // 1000 / 16 is 62.5 and rounds up to 63, so the pause becomes 15.87 ms and does not exceed 16.
  ASSERT_EQ(move->steps.size(), 63u);  // ceil(1000 / 16)
  for (const auto& step : move->steps) EXPECT_DOUBLE_EQ(step.wait_ms, 1000.0 / 63);
}

// The planner refuses with validate's own texts and makes no plan. x 800 is the right edge, which
// no longer belongs to the window, and a key needs no window at all.
TEST(InputPlan, RefusesWhatValidateRefuses) {
  const ComputerInputRect window{0, 0, 800, 600};
  EXPECT_EQ(helper::input_plan::computer_input_plan(plan_act(Click{{800, 10}, false}), std::nullopt, window).error(),
            helper::input_action::kInputOutsideWindow);
  EXPECT_EQ(helper::input_plan::computer_input_plan(plan_act(Type{"x"}), std::nullopt, std::nullopt).error(),
            helper::input_action::kInputNoWindow);
  EXPECT_TRUE(helper::input_plan::computer_input_plan(plan_act(Key{36, 0}), std::nullopt, std::nullopt).has_value());
}

// Operations that record what the run asked for and fail on the n-th check
// or delivery, on a manual clock that each wait moves on by its length and
// each check and delivery by what it is said to cost.
struct Recorder {
  // What the run asked for, in order. A failed check is written here, a failed delivery is not.
  std::vector<std::string> transcript;
  // The run makes one check of its own before the first step, and it counts as number 1. The first
  // check belonging to a step is therefore number 2.
  int fail_check = 0;    // 1-based; 0 never
  int fail_deliver = 0;  // 1-based; 0 never
  int checks = 0;
  int deliveries = 0;
  support::ManualClock clock;
  // The cost of the n-th check (1-based), and of every delivery.
  std::function<std::chrono::nanoseconds(int)> check_cost = [](int) { return std::chrono::nanoseconds{0}; };
  std::chrono::nanoseconds deliver_cost{0};
  // When each delivery was made, from the run's start.
  std::vector<std::chrono::nanoseconds> delivered_at;

  // The functions are given by position: check, deliver, release, wait and clock. They capture
  // this, so the recorder has to outlive the run and stay where it is.
  helper::input_plan::ComputerInputOperations operations() {
    return {
        [this]() -> support::Status {
          transcript.push_back("check");
          // checks + 1 is the number of the check now being made, as the counter rises on the next
          // line. The time passes before the answer is given, even for a check that fails.
          clock.advance(check_cost(checks + 1));
          if (++checks == fail_check) return support::fail("check failed");
          return support::ok();
        },
        [this](std::span<const ComputerInputEvent> events) -> support::Status {
          std::string line = "deliver";
          for (const auto& event : events) line += " " + plan_describe(event);
          clock.advance(deliver_cost);
          // Returns before the line is written, so a delivery that failed is missing from the
          // transcript and only the release after it can be seen.
          if (++deliveries == fail_deliver) return support::fail("delivery failed");
          transcript.push_back(line);
          // Taken after the delivery's cost has been added, so it is the time at which the post
          // was finished.
          delivered_at.push_back(clock.now().time_since_epoch());
          return support::ok();
        },
        [this](ComputerInputPoint point) { transcript.push_back(fmt::format("release {:g},{:g}", point.x, point.y)); },
        [this](double seconds) {
          // Plans count in milliseconds but the wait is asked for in seconds: 100 ms over 7 steps
          // appears as 0.0142857.
          transcript.push_back(fmt::format("wait {:g}", seconds));
          // The cast drops fractions of a nanosecond, so the clock can fall slightly behind the
          // exact sum. The pace test allows a microsecond for this.
          clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        },
        [this] { return clock.now(); },
    };
  }
};

// A drag must release its button on each way out once the press has been tried, at the last point
// that was delivered.
TEST(InputSequence, RunsValidationCheckAndSteps) {
  const ComputerInputRect window{0, 0, 800, 600};
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    ComputerInputAction action;
    std::optional<ComputerInputRect> bounds;
    int fail_check;
    int fail_deliver;
    // Empty means that the run must succeed.
    std::optional<std::string> error;
    // An empty line stands for an entry that must exist but whose text is not compared.
    Lines transcript;
  };
  // For a drag of 100 ms the 7 held moves are 320 / 7 = 45.714 points apart. With check 4 failing,
  // check 1 is the run's own and checks 2 and 3 let two moves through, so the release is at
  // 191.429. With delivery 2 failing, only the press was made and the release is at 100. A failed
  // press is still released, since it is not known whether the button went down, but a failure of
  // check 1 comes before the press and releases nothing.
  const Case cases[] = {
      {"a refused action asks for nothing",
       plan_act(Click{{900, 10}, false}),
       window,
       0,
       0,
       std::string(helper::input_action::kInputOutsideWindow),
       {}},
      {"the first check fails before any step", plan_act(Key{36, 0}), window, 1, 0, "check failed", {"check"}},
      {"key", plan_act(Key{36, 0}), std::nullopt, 0, 0, std::nullopt, {"check", "deliver key 36 0x0"}},
      {"type checks before every chunk, without pauses",
       plan_act(Type{std::string(25, 'x')}),
       window,
       0,
       0,
       std::nullopt,
       {"check", "check", "deliver text 20", "check", "deliver text 5"}},
      {"type stops at a failed check",
       plan_act(Type{std::string(25, 'x')}),
       window,
       3,
       0,
       "check failed",
       {"check", "check", "deliver text 20", "check"}},
      {"drag: the release follows the last held move",
       plan_act(Drag{{100, 100}, {420, 100}, 100}),
       window,
       0,
       0,
       std::nullopt,
       {"check", "deliver down 100,100",     "wait 0.0142857", "check", "deliver drag 145.714,100", "wait 0.0142857",
        "check", "deliver drag 191.429,100", "wait 0.0142857", "check", "deliver drag 237.143,100", "wait 0.0142857",
        "check", "deliver drag 282.857,100", "wait 0.0142857", "check", "deliver drag 328.571,100", "wait 0.0142857",
        "check", "deliver drag 374.286,100", "wait 0.0142857", "check", "deliver drag 420,100",     "release 420,100"}},
      {"drag failing half-way releases at the last delivered point",
       plan_act(Drag{{100, 100}, {420, 100}, 100}),
       window,
       4,
       0,
       "check failed",
       {"check", "deliver down 100,100", "wait 0.0142857", "check", "deliver drag 145.714,100", "wait 0.0142857",
        "check", "deliver drag 191.429,100", "wait 0.0142857", "check", "release 191.429,100"}},
      {"drag whose held move is not delivered releases at the point before",
       plan_act(Drag{{100, 100}, {420, 100}, 100}),
       window,
       0,
       2,
       "delivery failed",
       {"check", "deliver down 100,100", "wait 0.0142857", "check", "release 100,100"}},
      {"drag whose press is not delivered still releases at its start",
       plan_act(Drag{{100, 100}, {420, 100}, 100}),
       window,
       0,
       1,
       "delivery failed",
       {"check", "release 100,100"}},
      {"drag refused before its first check releases nothing",
       plan_act(Drag{{100, 100}, {420, 100}, 100}),
       window,
       1,
       0,
       "check failed",
       {"check"}},
      {"click glide then press, no check before the press", plan_act(Click{{400, 302}, false}), window, 0, 0,
       std::nullopt,
       [] {
         // The glide from the centre 400,300 has 11 steps of 160 / 11 = 14.5455 ms with three
         // lines each. Only the last point is written out; the eased points between are checked
         // elsewhere.
         Lines lines{"check"};
         for (int i = 0; i < 11; ++i) {
           lines.push_back("wait 0.0145455");
           lines.push_back("check");
           lines.push_back(i == 10 ? "deliver move 400,302" : "");
         }
         lines.push_back("deliver down 400,302 up 400,302");
         return lines;
       }()},
  };
  for (const auto& c : cases) {
    // A new recorder per case, so counters, clock and transcript start from nothing.
    Recorder recorder;
    recorder.fail_check = c.fail_check;
    recorder.fail_deliver = c.fail_deliver;
    const auto status =
        helper::input_plan::computer_input_sequence(c.action, std::nullopt, c.bounds, recorder.operations());
    if (c.error) {
      EXPECT_EQ(status, std::unexpected(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error();
    }
    // An ASSERT, as the loop indexes both transcripts by the expected length.
    ASSERT_EQ(recorder.transcript.size(), c.transcript.size()) << c.name;
    for (std::size_t i = 0; i < c.transcript.size(); ++i) {
      if (!c.transcript[i].empty()) {
        EXPECT_EQ(recorder.transcript[i], c.transcript[i]) << c.name << " line " << i;
      }
    }
  }
}

// The glide keeps its plan however long each step's checks and posting take:
// the step before the press is due at the plan's end, counted from the first
// glide step, and a step made late by a slow check is not waited for, nor
// does it push the later ones back.
TEST(InputSequence, GlideKeepsItsPlannedPace) {
  using namespace std::chrono_literals;
  // Large enough that 400,500 and the curve towards it stay inside, so clamping does not play a
  // part.
  const ComputerInputRect window{0, 0, 2000, 2000};
  const auto click = plan_act(Click{{400, 500}, false});  // from 100,100: 295 ms over 20 steps of 14.75
  // One step's pause as whole nanoseconds, the unit of the recorder's clock: 14,750,000.
  const auto share =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(14.75));
  struct Case {
    const char* name;
    std::function<std::chrono::nanoseconds(int)> check_cost;
    std::chrono::nanoseconds deliver_cost;
    // Lateness is measured beyond a step's own check and post, so the slow step itself does not
    // count, only those it holds up.
    std::size_t late_steps;  // glide steps delivered after their due time plus their own check and post
  };
  // In the first case 6 + 5 = 11 ms fit into 14.75, so no step is late. In the second, check 4
  // belongs to glide step 3, due at 44.25 ms and finished at 120.25. The steps after it take 3 ms
  // each without waiting: step 8 ends at 135.25, so step 9, due at 132.75, is still late and ends
  // at 138.25. Step 10 is due at 147.5 and on time again, so steps 4 to 9 are the six late ones.
  const Case cases[] = {
      {"checks and posts that take most of each share", [](int) { return std::chrono::nanoseconds{6ms}; }, 5ms, 0},
      {"one check that takes five shares", [](int n) { return n == 4 ? std::chrono::nanoseconds{75ms} : 2ms; }, 1ms, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.check_cost = c.check_cost;
    recorder.deliver_cost = c.deliver_cost;
    // The cursor of the worked example; the run's first check happens before the glide starts.
    const auto status =
        helper::input_plan::computer_input_sequence(click, ComputerInputPoint{100, 100}, window, recorder.operations());
    ASSERT_TRUE(status.has_value()) << status.error();
    // 20 glide steps and the press. Needed before the loop indexes the times.
    ASSERT_EQ(recorder.delivered_at.size(), 21u);
    const auto started = c.check_cost(1);  // the glide's pace starts after the run's own check
    std::size_t late = 0;
    for (std::size_t k = 0; k < 20; ++k) {
      // Step k + 1 is due (k + 1) shares after the start; then it is checked and posted.
      const auto due = started + static_cast<long>(k + 1) * share;
      // Index k is glide step k + 1, and its check is number k + 2, since the run's own check came
      // first.
      const auto own = c.check_cost(static_cast<int>(k) + 2) + c.deliver_cost;
      const auto at = recorder.delivered_at[k];
      // No step may be posted early. Adding up pauses would pass this too; it is the count of late
      // steps and the end time below that require due times counted from the start.
      EXPECT_GE(at + 1us, due + own) << "step " << k + 1;
      if (at > due + own + 1us) ++late;
    }
    EXPECT_EQ(late, c.late_steps);
    // The last glide step lands on the plan's end, with only its own check and post on top.
    const auto ms = [](std::chrono::nanoseconds length) {
      return std::chrono::duration<double, std::milli>(length).count();
    };
    const double last = ms(recorder.delivered_at[19] - started);
    // 295 ms plus the last step's own check and post: 306 in the first case and 298 in the second,
    // so the delay of the slow check has been fully made up. Check 21 is the one before glide step
    // 20.
    EXPECT_NEAR(last, 295 + ms(c.check_cost(21) + c.deliver_cost), 0.01);
  }
}

// A remembered pointer position is used only if the process, its launch time, the window, its
// bounds and the epoch are all unchanged. Otherwise the answer is empty, and a plan starts as if
// no cursor were known.
TEST(InputCursor, OnlyTheSameWindowInTheSameEpoch) {
  const helper::input_plan::ComputerInputWindowIdentity target{42, 1700000000.25, 7u,
                                                               ComputerInputRect{10, 20, 300, 200}};
  // Edits a copy of target, so each row differs from it in just the part named.
  const auto changed = [&](auto edit) {
    auto other = target;
    edit(other);
    return other;
  };
  const ComputerInputPoint where{150, 90};
  struct Case {
    const char* name;
    std::optional<helper::input_plan::ComputerInputPosition> last;
    std::optional<ComputerInputPoint> cursor;
  };
  // The launch time is compared exactly, because a process id can be used again by a later
  // process; a difference of a millisecond is enough. A window that moved by one point also makes
  // the old position useless, although its number is the same.
  const Case cases[] = {
      {"nothing posted yet", std::nullopt, std::nullopt},
      {"same window and epoch", helper::input_plan::ComputerInputPosition{target, 5, where}, where},
      {"another epoch", helper::input_plan::ComputerInputPosition{target, 4, where}, std::nullopt},
      {"another process", helper::input_plan::ComputerInputPosition{changed([](auto& t) { t.pid = 43; }), 5, where},
       std::nullopt},
      {"a launch a millisecond off",
       helper::input_plan::ComputerInputPosition{changed([](auto& t) { t.launch += 0.001; }), 5, where}, std::nullopt},
      {"another window", helper::input_plan::ComputerInputPosition{changed([](auto& t) { t.window = 8u; }), 5, where},
       std::nullopt},
      {"the window moved",
       helper::input_plan::ComputerInputPosition{changed([](auto& t) { t.bounds->x = 11; }), 5, where}, std::nullopt},
      {"no window then",
       helper::input_plan::ComputerInputPosition{changed([](auto& t) {
                                                   t.window.reset();
                                                   t.bounds.reset();
                                                 }),
                                                 5, where},
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(helper::input_plan::computer_input_cursor(c.last, target, 5), c.cursor) << c.name;
  // A target without a window meets a position posted without one.
  const helper::input_plan::ComputerInputWindowIdentity windowless{42, 1.5, std::nullopt, std::nullopt};
  // Two absent windows count as equal here, so having no window is a state that can match and not
  // an automatic refusal.
  EXPECT_EQ(helper::input_plan::computer_input_cursor(helper::input_plan::ComputerInputPosition{windowless, 5, where},
                                                      windowless, 5),
            where);
}

TEST(InputFocusRead, KeyboardActionsOutOfFrontOrStrict) {
  using Read = helper::input_plan::ComputerInputFocusRead;
  // Named variables, because the rows below hold references to these actions and do not copy them.
  const auto type = plan_act(Type{"x"});
  const auto key = plan_act(Key{48, 0});
  const auto click = plan_act(Click{{1, 1}, false});
  struct Case {
    const char* name;
    const ComputerInputAction& action;
    bool window;
    // The process id of the application in front, or empty if there is none. The target in this
    // test is 42.
    std::optional<std::int32_t> frontmost;
    bool strict;
    Read read;
  };
  // The first flag asks for the focus to be read, the second that the focused element be editable.
  // Reading needs a keyboard action, a window, and either another application in front or the
  // strict policy; nothing in front counts as not being in front. The second flag is set only for
  // typing under the strict policy. A key without a window reads nothing, even when strict and in
  // the background.
  const Case cases[] = {
      {"typing into the app in front", type, true, 42, false, {false, false}},
      {"typing into a background app", type, true, 7, false, {true, false}},
      {"typing with nothing in front", type, true, std::nullopt, false, {true, false}},
      {"typing under the strict policy", type, true, 42, true, {true, true}},
      {"a key under the strict policy need not be editable", key, true, 42, true, {true, false}},
      {"a key into a background app", key, true, 7, false, {true, false}},
      {"a key for an app without a window", key, false, 7, true, {false, false}},
      {"pointer actions never read the focus", click, true, 7, true, {false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(helper::input_plan::computer_input_focus_read(c.action, c.window, c.frontmost, 42, c.strict), c.read)
        << c.name;
}

TEST(InputNumber, WrapsToOneAfterTheLargest) {
  // The constructor takes the number given out last, so starting one below the largest makes the
  // next call return the largest.
  helper::input_plan::ComputerInputNumber number(helper::input_plan::ComputerInputNumber::kLast - 1);
  EXPECT_EQ(number.next(), 2'147'483'647);
  // After the largest signed 32-bit value the count goes on at 1. It must neither overflow to a
  // negative number nor give out 0.
  EXPECT_EQ(number.next(), 1);
  EXPECT_EQ(number.next(), 2);
  // A default-constructed counter behaves as if 0 had been given out last.
  helper::input_plan::ComputerInputNumber fresh;
  EXPECT_EQ(fresh.next(), 1);
}

}  // namespace
