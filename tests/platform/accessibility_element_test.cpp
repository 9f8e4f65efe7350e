// Elements as values: each holds one reference of the facility that made it.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <variant>

#include "platform/accessibility/accessibility_fake.hpp"

namespace {

namespace ax = platform::accessibility;
using namespace std::chrono_literals;

// Follows the fake's count of outstanding references through each step of an element's life. The
// scene builds a tree of application, window and button from names that count nothing, so a
// nonzero count comes from the answers and copies a test makes. Inner blocks end those holders
// before the closing checks, where a leak would leave outstanding() above 0 and a double release
// should show in over_released(). The last test follows the facility's own lifetime through a weak
// pointer.
constexpr std::int32_t kElementPid = 4242;

// Member order matters: fake is built from clock, and the elements from fake.
struct ElementScene {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<ax::FakeAccessibility> fake = std::make_shared<ax::FakeAccessibility>(clock);
  // Scripted names: they hold no reference.
  ax::Element app = fake->app(kElementPid);
  ax::Element window = fake->add(kElementPid, ax::kWindowRole);
  ax::Element button = fake->add(kElementPid, "AXButton");

  ElementScene() {
    fake->adopt(app, window);
    fake->adopt(window, button);
    fake->set(app, ax::kFocusedWindow, window);
  }
  ax::Deadline deadline() const { return clock->now() + 1s; }
};

TEST(AccessibilityElement, ACopyRetainsAMoveHandsOnAndTheEndReleases) {
  ElementScene scene;
  EXPECT_EQ(scene.fake->outstanding(), 0) << "the scripted names hold references";
  {
    auto app = scene.fake->application(kElementPid);
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, scene.app);
    EXPECT_EQ(scene.fake->outstanding(), 1);

    ax::Element copy = *app;
    EXPECT_EQ(scene.fake->outstanding(), 2);
    ax::Element moved = std::move(copy);
    EXPECT_EQ(scene.fake->outstanding(), 2);
    // Reading the moved-from element is intended: it must be empty, or its end would release a
    // second time.
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved, scene.app);

    const ax::Element& same = moved;
    moved = same;
    EXPECT_EQ(scene.fake->outstanding(), 2) << "a self-assignment changed the count";

    auto window = scene.fake->attribute(*app, ax::kFocusedWindow, scene.deadline());
    ASSERT_TRUE(window) << window.error();
    // Three holders: app, moved, and the element inside the window answer.
    EXPECT_EQ(scene.fake->outstanding(), 3);
    // Assigning gives the old reference back and takes one of the new element.
    moved = std::get<ax::Element>(*window);
    EXPECT_EQ(moved, scene.window);
    // The application's reference went back (3 to 2) and one of the window was taken (2 to 3).
    EXPECT_EQ(scene.fake->outstanding(), 3);
    moved = ax::Element{};
    EXPECT_FALSE(moved);
    EXPECT_EQ(scene.fake->outstanding(), 2);
  }
  EXPECT_EQ(scene.fake->outstanding(), 0);
  EXPECT_EQ(scene.fake->over_released(), 0);
}

TEST(AccessibilityElement, AnswersHoldingElementsGiveThemBackWhenTheyEnd) {
  ElementScene scene;
  {
    const auto children = scene.fake->attribute(scene.window, ax::kChildren, scene.deadline());
    ASSERT_TRUE(children) << children.error();
    EXPECT_EQ(std::get<std::vector<ax::Element>>(*children), std::vector<ax::Element>{scene.button});
    const auto listed = scene.fake->values(scene.app, ax::kChildren, 0, 8, scene.deadline());
    ASSERT_TRUE(listed) << listed.error();
    const auto parent = scene.fake->attribute(scene.button, ax::kParent, scene.deadline());
    ASSERT_TRUE(parent) << parent.error();
    // One each: the button in children, the window in listed, the window in parent.
    EXPECT_EQ(scene.fake->outstanding(), 3);
  }
  // An answer nobody looks at ends at once.
  (void)scene.fake->attribute(scene.app, ax::kFocusedWindow, scene.deadline());
  EXPECT_EQ(scene.fake->outstanding(), 0);
  EXPECT_EQ(scene.fake->over_released(), 0);
}

TEST(AccessibilityElement, KeepsItsFacilityUntilItEnds) {
  auto fake = std::make_shared<ax::FakeAccessibility>(std::make_shared<support::ManualClock>());
  std::weak_ptr<ax::FakeAccessibility> watched = fake;
  auto app = fake->application(kElementPid);
  ASSERT_TRUE(app);
  fake.reset();
  EXPECT_FALSE(watched.expired());
  // The pointer from lock() is a temporary that ends with this statement, so it cannot keep the
  // facility alive for the last check.
  EXPECT_EQ(watched.lock()->outstanding(), 1);
  app.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
