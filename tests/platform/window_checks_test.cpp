// The target checks on scripted desktops: which window row is the target, when
// a window is unique, which points lie inside it, the session gate and the
// foreground rule.
#include <cmath>
#include <limits>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/window_system/checks.hpp"
#include "platform/window_system/window_system_fake.hpp"

namespace {

namespace ws = platform::window_system;

constexpr std::int64_t pid = 812;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

ws::Window row(std::uint64_t number, ws::Bounds bounds, std::optional<std::int64_t> owner = pid, std::int64_t layer = 0,
               bool on_screen = true) {
  return {number, owner, layer, on_screen, bounds};
}

TEST(WindowChecks, TheRowTest) {
  struct Case {
    const char* what;
    ws::Window row;
    bool qualifies;
  };
  const Case cases[] = {
      {"exactly 80 x 60", row(5, {0, 0, 80, 60}), true},
      {"79.5 wide", row(5, {0, 0, 79.5, 400}), false},
      {"59.5 high", row(5, {0, 0, 400, 59.5}), false},
      {"another layer", row(5, {0, 0, 400, 400}, pid, 2), false},
      {"another owner", row(5, {0, 0, 400, 400}, pid + 1), false},
      {"no owner", row(5, {0, 0, 400, 400}, std::nullopt), false},
      {"number 0", row(0, {0, 0, 400, 400}), false},
      {"number 2^32 - 1", row(4294967295ULL, {0, 0, 400, 400}), true},
      {"number 2^32", row(4294967296ULL, {0, 0, 400, 400}), false},
      {"a NaN width", row(5, {0, 0, nan, 400}), false},
      {"an infinite x", row(5, {inf, 0, 400, 400}), false},
      {"negative coordinates", row(5, {-300, -20, 400, 400}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ws::qualifies(c.row, pid), c.qualifies);
  }
}

TEST(WindowChecks, TheFrontmostQualifyingOnScreenWindowIsTheTarget) {
  ws::FakeWindowSystem system;
  const auto set_rows = [&](std::vector<ws::Window> rows) { system.change([&](ws::World& w) { w.windows = rows; }); };

  set_rows({row(1, {0, 0, 10, 10}), row(2, {0, 0, 500, 400}, pid + 1), row(3, {5, 6, 300, 200}, pid, 0, false),
            row(4, {10, 20, 640, 480}), row(5, {0, 0, 800, 600})});
  EXPECT_EQ(ws::visible_window(system, pid), (ws::TargetWindow{4, {10, 20, 640, 480}}));
  // A window number picks its row even off screen, from the full list.
  const auto rows = system.windows().value();
  EXPECT_EQ(ws::first_window(rows, pid, false, 3), (ws::TargetWindow{3, {5, 6, 300, 200}}));
  EXPECT_EQ(ws::first_window(rows, pid, true, 3), std::nullopt);

  // Rows after the 10000th on-screen row are never examined.
  std::vector<ws::Window> crowded(10000, row(9, {0, 0, 400, 400}, pid + 1));
  crowded.push_back(row(10, {0, 0, 400, 400}));
  set_rows(crowded);
  const auto scanned = ws::input_window(system, pid);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(*scanned, std::nullopt);
  const auto none = ws::visible_window(system, pid);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The selected application has no visible window");
  crowded.pop_back();
  crowded.back() = row(10, {0, 0, 400, 400});
  set_rows(crowded);
  EXPECT_EQ(ws::visible_window(system, pid), (ws::TargetWindow{10, {0, 0, 400, 400}}));

  system.change([](ws::World& w) { w.windows.reset(); });
  const auto no_list = ws::visible_window(system, pid);
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error(), "macOS returned no result");
}

TEST(WindowChecks, Uniqueness) {
  const ws::Bounds b{10, 20, 640, 480};
  struct Case {
    const char* what;
    std::vector<ws::Window> rows;
    std::optional<std::string> refusal;
  };
  const std::string ambiguous = "Overlapping windows make this target ambiguous";
  const std::string not_unique = "The observed window could not be uniquely identified";
  std::vector<ws::Window> too_many(10001, row(9, {0, 0, 1, 1}, 1));
  too_many[0] = row(4, b);
  const Case cases[] = {
      {"the window alone", {row(4, b)}, std::nullopt},
      {"another process's window with the same bounds", {row(7, b, pid + 1), row(4, b)}, std::nullopt},
      {"another layer with the same bounds", {row(7, b, pid, 3), row(4, b)}, std::nullopt},
      {"a second window of the process, behind", {row(4, b), row(5, b)}, ambiguous},
      {"a second window of the process, in front", {row(5, b), row(4, b)}, ambiguous},
      {"the same window listed twice", {row(4, b), row(4, b)}, not_unique},
      {"the window moved", {row(4, {11, 20, 640, 480})}, not_unique},
      {"no rows", {}, not_unique},
      {"10001 rows", too_many, "There are too many visible windows to verify this target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = ws::unique(pid, 4, b, c.rows);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
}

TEST(WindowChecks, PointsInsideTheWindow) {
  const ws::Bounds b{10, 20, 100, 50};
  struct Case {
    double x, y;
    bool inside;
  };
  const Case cases[] = {{10, 20, true},  {109.99, 69.99, true}, {110, 30, false}, {50, 70, false},
                        {9.99, 30, false}, {nan, 30, false},   {50, inf, false}, {-inf, 30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    const auto got = ws::point(b, c.x, c.y);
    if (c.inside) {
      EXPECT_EQ(got, (std::pair{c.x, c.y}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Choose a position inside the selected application's active window");
    }
  }
}

TEST(WindowChecks, SessionsAndTheForeground) {
  const std::int32_t self = getpid();
  const ws::RunningApplication notes{self, "org.example.Notes", "org.example.Notes.desktop", 1};
  const ws::RunningApplication bare{self, "tool", std::nullopt, 1};
  const std::string desktop = "Computer access requires your unlocked, active desktop session";
  const std::string behind = "The selected application is no longer in the foreground; try again when it is active";
  struct Case {
    const char* what;
    ws::Session session;
    std::optional<std::int32_t> front;
    std::vector<ws::RunningApplication> running;
    ws::RunningApplication target;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"in front", ws::Session::active, self, {notes}, notes, std::nullopt},
      {"locked", ws::Session::locked, self, {notes}, notes, desktop},
      {"inactive", ws::Session::inactive, self, {notes}, notes, desktop},
      {"unavailable", ws::Session::unavailable, self, {notes}, notes, desktop},
      {"nothing in front", ws::Session::active, std::nullopt, {notes}, notes, "No foreground application is available"},
      {"another process in front", ws::Session::active, self + 1, {notes}, notes, behind},
      {"both without an entry", ws::Session::active, self, {bare}, bare, std::nullopt},
      {"the front one without an entry", ws::Session::active, self, {bare}, notes, behind},
      {"the target without an entry", ws::Session::active, self, {notes}, bare, behind},
      {"a different entry", ws::Session::active, self,
       {{self, "x", "org.example.Other.desktop", 1}}, notes, behind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ws::World world;
    world.session = c.session;
    world.foreground = c.front;
    world.running = c.running;
    ws::FakeWindowSystem system(world);
    EXPECT_EQ(ws::unlocked(system).has_value(), c.session == ws::Session::active);
    const auto got = ws::foreground(system, c.target);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
}

TEST(WindowChecks, AnEndedProcessIsNoLongerInFront) {
  // A process id that no process has: the highest the kernel can hand out is below it.
  const std::int32_t gone = std::numeric_limits<std::int32_t>::max();
  const ws::RunningApplication ended{gone, "x", std::nullopt, 1};
  ws::World world;
  world.foreground = gone;
  ws::FakeWindowSystem system(world);
  const auto got = ws::foreground(system, ended);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The selected application is no longer in the foreground; try again when it is active");
}

}  // namespace
