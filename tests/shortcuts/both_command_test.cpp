// The both-Command latch of the Appshots key, over sequences of key changes.
#include <gtest/gtest.h>

#include <vector>

#include "src/shortcuts/appshots_shortcut_state.hpp"

namespace {

using appshots_shortcut::state::BothCommand;

// Stands for a modifier held beside Command; every case that sets it expects the press not to
// count.
constexpr std::uint64_t kShift = 0x20000;

// The state of both keys after one change, not which key moved. Left out, the last two fields mean
// no other modifier and a change outside the application's windows.
struct Change {
  bool left;
  bool right;
  std::uint64_t flags = 0;
  bool local = false;
};

// One latch sees the whole sequence. Local changes are recorded in it but have no result to count,
// so they can block a fire and never cause one.
int fires(const std::vector<Change>& changes) {
  BothCommand latch;
  int count = 0;
  for (const auto& c : changes) {
    if (c.local)
      latch.local(c.left, c.right);
    else
      count += latch.global(c.left, c.right, c.flags) ? 1 : 0;
  }
  return count;
}

TEST(BothCommandLatch, FiresOncePerPressOfBothCommandKeysAlone) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    int fires;
  };
  // A spoiled press stays spoiled until both keys are up: letting go of Shift, or moving from a
  // local press to a global change, does not fire with both still held.
  const Case cases[] = {
      {"left then right", {{true, false}, {true, true}, {false, true}, {false, false}}, 1},
      {"right then left", {{false, true}, {true, true}, {true, false}, {false, false}}, 1},
      {"one key let go and pressed again while the other is held",
       {{true, false}, {true, true}, {true, false}, {true, true}}, 1},
      {"again after both were up", {{true, false}, {true, true}, {false, false}, {true, false}, {true, true}}, 2},
      {"with Shift held: nothing until all is released",
       {{true, false, kShift}, {true, true, kShift}, {true, true}, {false, false}}, 0},
      {"with Shift, then a clean press", {{true, false, kShift}, {false, false}, {true, false}, {true, true}}, 1},
      {"pressed in one of the application's own windows",
       {{true, false, 0, true}, {true, true, 0, true}, {true, true}}, 0},
      {"begun in the application, then both up elsewhere and a clean press",
       {{true, false, 0, true}, {false, false, 0, true}, {true, false}, {true, true}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(fires(c.changes), c.fires) << c.name;
}

}  // namespace
