// The bounded walk of an accessibility tree on the scripted facility: its
// bounds of depth, count, text and children, the secure subtree that is never
// read, text and value handling, pre-order ids, the deadline on the manual
// clock, and that every reference it took is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility_fake.hpp"
#include "src/computer/desktop/computer_tree.hpp"

namespace {

namespace ax = platform::accessibility;
using computer::desktop::Tree;

// Runs Tree over scripted element trees and compares what it kept with what the bounds allow. A
// test builds a TreeScene, makes a Tree and walks from the window; the Tree collects records,
// matching handles, the joined text and a truncated flag. Many bounds are rows of one table, with
// a fresh scene built for each row. Reference counts are read once the Tree is gone, since its
// handles hold references until then. The last tests call the single-attribute helpers directly
// and tell an absent attribute from a failed read.
constexpr std::int32_t kTreePid = 812;

// One application with a focused window, on a manual clock.
struct TreeScene {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<ax::FakeAccessibility> fake = std::make_shared<ax::FakeAccessibility>(clock);
  ax::Element window;

  TreeScene() {
    window = fake->add(kTreePid, "AXWindow");
    fake->adopt(fake->app(kTreePid), window);
    fake->set(window, ax::kTitle, std::string("Window"));
  }

  // An empty title sets no attribute at all, which is a different script from setting an empty
  // string; the walk is expected to report both as absent.
  ax::Element child(ax::Element parent, std::string role, std::string title = {}) {
    ax::Element made = fake->add(kTreePid, role);
    if (!title.empty()) fake->set(made, ax::kTitle, title);
    fake->adopt(parent, made);
    return made;
  }

  // A chain of `length` elements below `parent`, each titled by its depth.
  ax::Element chain(ax::Element parent, int length) {
    // parent doubles as the cursor, so the deepest element is returned, or the given parent itself
    // when length is 0.
    for (int depth = 1; depth <= length; ++depth) parent = child(parent, "AXGroup", "d" + std::to_string(depth));
    return parent;
  }

  void leaves(ax::Element parent, int count, const std::string& prefix = "leaf") {
    for (int at = 0; at < count; ++at) child(parent, "AXStaticText", prefix + std::to_string(at));
  }
};

std::vector<std::string> tree_titles(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& element : tree.elements) out.push_back(element.title.value_or("-"));
  return out;
}

struct WalkCase {
  std::string name;
  std::function<void(TreeScene&)> build;
  // Counts the window too, so a chain of 12 below it gives 13.
  std::size_t elements;
  bool truncated;
  // When not empty, the titles in walk order ("-" for none).
  std::vector<std::string> titles = {};
};

TEST(TreeWalk, KeepsEveryBoundAndSetsTruncatedOnlyWhenCut) {
  const std::string secret = "hunter2-secret";
  // A list of exactly 64 children marks the tree although nothing is lost: no more than 64 are
  // asked for, so a full reply cannot show whether others exist. Hence 63 children give 64
  // elements unmarked, while 64 and 70 children both give 65 elements and a mark.
  const std::vector<WalkCase> cases = {
      {"deepest element at depth 12 is recorded", [](TreeScene& s) { s.chain(s.window, 12); }, 13, false},
      {"children below depth 12 are not", [](TreeScene& s) { s.chain(s.window, 14); }, 13, true},
      {"256 elements fit", [](TreeScene& s) {
         // Five groups of 50 leaves are 5 × 51 = 255 elements, and the window makes 256. Splitting
         // them into groups keeps every list of children below 64, so that bound cannot set the
         // mark first.
         for (int group = 0; group < 5; ++group) s.leaves(s.child(s.window, "AXGroup"), 50);
       }, 256, false},
      {"the 257th is not recorded", [](TreeScene& s) {
         for (int group = 0; group < 5; ++group) s.leaves(s.child(s.window, "AXGroup"), 50);
         s.child(s.window, "AXButton", "one too many");
       }, 256, true},
      {"63 children", [](TreeScene& s) { s.leaves(s.window, 63); }, 64, false},
      {"exactly 64 children are all walked and mark the tree", [](TreeScene& s) { s.leaves(s.window, 64); }, 65, true},
      {"only the first 64 children are asked for", [](TreeScene& s) { s.leaves(s.window, 70); }, 65, true},
      {"a secure text field by role is skipped with its subtree",
       [&](TreeScene& s) {
         auto field = s.child(s.window, "AXSecureTextField", "Password");
         s.fake->set(field, ax::kValue, secret);
         // The secret sits in the field's value and in its child, so reading either would show up
         // in the text. The button that follows shows that the walk goes on with the siblings, and
         // leaving out a secure subtree does not count as a cut.
         s.child(field, "AXStaticText", secret);
         s.child(s.window, "AXButton", "OK");
       }, 2, false, {"Window", "OK"}},
      {"a secure text field by subrole is skipped",
       [&](TreeScene& s) {
         auto field = s.child(s.window, "AXTextField", "Password");
         s.fake->set(field, ax::kSubrole, std::string(ax::kSecureTextField));
         s.fake->set(field, ax::kValue, secret);
       }, 1, false, {"Window"}},
      {"protected content is skipped with its subtree",
       [&](TreeScene& s) {
         auto group = s.child(s.window, "AXGroup", "Vault");
         s.fake->set(group, ax::kProtectedContent, true);
         s.child(group, "AXStaticText", secret);
       }, 1, false, {"Window"}},
      {"a protection state that is not a boolean skips the element",
       [&](TreeScene& s) {
         auto group = s.child(s.window, "AXGroup", "Odd");
         // A protection state that cannot be understood is treated like protected content: the
         // element is left out rather than read.
         s.fake->set(group, ax::kProtectedContent, std::string("yes"));
       }, 1, false, {"Window"}},
      {"numbers and booleans are no value",
       [](TreeScene& s) {
         s.fake->set(s.child(s.window, "AXSlider", "Volume"), ax::kValue, 0.75);
         s.fake->set(s.child(s.window, "AXCheckBox", "Bold"), ax::kValue, true);
       }, 3, false, {"Window", "Volume", "Bold"}},
      {"a title of 2049 units is left out and marks the tree",
       [](TreeScene& s) { s.child(s.window, "AXStaticText", std::string(2049, 'x')); }, 2, true, {"Window", "-"}},
      {"a title of 2048 units is kept whole",
       [](TreeScene& s) { s.child(s.window, "AXStaticText", std::string(2048, 'x')); }, 2, false,
       {"Window", std::string(2048, 'x')}},
      {"units are UTF-16 units, not bytes: 1024 emoji are 2048 units",
       [](TreeScene& s) {
         std::string emoji;
         // Four bytes in UTF-8 but two units in UTF-16, so 1024 of them are 4096 bytes and 2048
         // units, which just fits. The extra letter makes 2049 units, and that second title is
         // what marks the tree.
         for (int at = 0; at < 1024; ++at) emoji += "\xF0\x9F\x98\x80";
         s.child(s.window, "AXStaticText", emoji);
         std::string over = emoji + "a";
         s.child(s.window, "AXStaticText", over);
       }, 3, true},
      {"an empty title is absent", [](TreeScene& s) { s.fake->set(s.child(s.window, "AXButton"), ax::kTitle, std::string()); },
       2, false, {"Window", "-"}},
      {"a title is cut at U+0000",
       [](TreeScene& s) { s.child(s.window, "AXButton", std::string("Save\0secret", 11)); }, 2, false,
       {"Window", "Save"}},
      {"ids follow pre-order",
       [](TreeScene& s) {
         auto a = s.child(s.window, "AXGroup", "a");
         s.child(a, "AXButton", "a1");
         s.child(s.child(a, "AXGroup", "a2"), "AXButton", "a2x");
         s.child(s.window, "AXButton", "b");
       }, 6, false, {"Window", "a", "a1", "a2", "a2x", "b"}},
      {"an element of another process is skipped with its subtree",
       [](TreeScene& s) {
         auto remote = s.child(s.window, "AXGroup", "remote");
         // Only the group changes process; the button inside it keeps kTreePid and is still left
         // out, because the walk does not go below a skipped element.
         s.fake->set_pid(remote, kTreePid + 1);
         s.child(remote, "AXButton", "inside remote");
         s.child(s.window, "AXButton", "local");
       }, 2, false, {"Window", "local"}},
      {"an element listed under two parents is recorded once, first place",
       [](TreeScene& s) {
         auto shared = s.child(s.window, "AXButton", "shared");
         auto group = s.child(s.window, "AXGroup", "group");
         // The walk meets the button under the window first, so the second listing under the group
         // adds no record, and a repeat does not count as a cut.
         s.fake->adopt(group, shared);
       }, 3, false, {"Window", "shared", "group"}},
      {"an element without a role is skipped without a mark",
       [](TreeScene& s) {
         s.fake->forget(s.child(s.window, "AXButton", "roleless"), ax::kRole);
         s.child(s.window, "AXButton", std::string(300, 'r'));
         // A role of 257 units is treated like a missing one, and the element goes unmarked. The
         // 300-letter title above is kept, so roles have a tighter limit than titles.
         s.fake->set(s.child(s.window, "AXButton", "long role"), ax::kRole, std::string(257, 'R'));
       }, 2, false, {"Window", std::string(300, 'r')}},
      {"a role that cannot be read skips the element and marks the tree",
       [](TreeScene& s) { s.fake->fail(s.child(s.window, "AXButton", "x"), ax::kRole, ax::kCannotComplete); }, 1,
       true},
      {"an unsupported subrole is no subrole",
       [](TreeScene& s) { s.fake->fail(s.child(s.window, "AXButton", "x"), ax::kSubrole, ax::kAttributeUnsupported); },
       2, false},
      {"a subrole read without a value skips the element and marks the tree",
       [](TreeScene& s) { s.fake->set(s.child(s.window, "AXButton", "x"), ax::kSubrole, std::monostate{}); }, 1,
       true},
      {"children that cannot be read end the element quietly",
       [](TreeScene& s) {
         auto group = s.child(s.window, "AXGroup", "g");
         s.child(group, "AXButton", "hidden");
         // The group itself stays recorded and the tree unmarked, unlike a role that cannot be
         // read, which drops its element and sets the mark.
         s.fake->fail(group, ax::kChildren, ax::kFailure);
       }, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeScene scene;
    c.build(scene);
    {
      // The inner block destroys the tree, and with it the handles, before the outstanding
      // references are counted.
      Tree tree(scene.fake, scene.clock, kTreePid, computer::desktop::kInspectionBudget);
      tree.walk(scene.window, 0);
      EXPECT_EQ(tree.elements.size(), c.elements);
      EXPECT_EQ(tree.handles.size(), tree.elements.size());
      EXPECT_EQ(tree.truncated, c.truncated);
      if (!c.titles.empty()) {
        EXPECT_EQ(tree_titles(tree), c.titles);
      }
      for (std::size_t at = 0; at < tree.elements.size(); ++at) {
        // The id is the position in both lists, which is what lets a caller turn an id from a
        // record into the handle of the same element.
        EXPECT_EQ(tree.elements[at].id, at);
        EXPECT_TRUE(tree.handles[at]);
      }
      EXPECT_EQ(tree.text.find(secret), std::string::npos) << "a secure text was read";
      EXPECT_LE(tree.text.size(), computer::desktop::kWalkTextBytes);
    }
    EXPECT_EQ(scene.fake->outstanding(), 0) << "the walk kept a reference after the tree was dropped";
    EXPECT_EQ(scene.fake->over_released(), 0);
  }
}

TEST(TreeWalk, NothingOfASecureElementIsAskedBeyondItsRoleSubroleAndProtection) {
  TreeScene scene;
  auto field = scene.child(scene.window, "AXSecureTextField", "Password");
  scene.fake->set(field, ax::kValue, std::string("hunter2"));
  scene.child(field, "AXStaticText", "below");
  auto marked = scene.child(scene.window, "AXTextField", "Pin");
  scene.fake->set(marked, ax::kProtectedContent, true);
  Tree tree(scene.fake, scene.clock, kTreePid, computer::desktop::kInspectionBudget);
  tree.walk(scene.window, 0);
  const std::vector<std::string> allowed = {"AXRole", "AXSubrole", "AXProtectedContent"};
  for (ax::Element secure : {field, marked})
    for (const auto& read : scene.fake->reads()) {
      // The read log holds entries of the form "handle attribute" for all elements together. The
      // trailing space in the prefix keeps handle 1 from matching handle 12, and rfind at position
      // 0 is a test for the start of the string.
      const std::string prefix = std::to_string(secure.handle()) + " ";
      if (read.rfind(prefix, 0) != 0) continue;
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), read.substr(prefix.size())), allowed.end()) << read;
    }
}

TEST(TreeWalk, TextStopsBeforeAPieceThatWouldPassTheLimitButTheRecordKeepsIt) {
  TreeScene scene;
  scene.fake->forget(scene.window, ax::kTitle);
  // 15 titles of 2000 bytes and line feeds: 30014 bytes of text.
  for (int at = 0; at < 15; ++at) scene.child(scene.window, "AXStaticText", std::string(2000, 'a' + at));
  // A line feed and 1985 bytes on top of 30014 give 32000. The value would need 11 more bytes and
  // the description 2, so neither joins the text, yet both stay in the record.
  auto last = scene.child(scene.window, "AXTextField", std::string(1985, 'T'));
  scene.fake->set(last, ax::kValue, std::string(10, 'V'));
  scene.fake->set(last, ax::kDescription, std::string("D"));
  // The text is full now: the next element is not entered.
  scene.child(scene.window, "AXButton", "after");
  Tree tree(scene.fake, scene.clock, kTreePid, computer::desktop::kInspectionBudget);
  tree.walk(scene.window, 0);
  // 30014 + 1985 = 31999 fits; the value would pass it.
  EXPECT_TRUE(tree.truncated);
  ASSERT_EQ(tree.elements.size(), 17u);
  EXPECT_EQ(tree.text.size(), 30014u + 1 + 1985u);
  EXPECT_TRUE(tree.text.ends_with(std::string(1985, 'T')));
  EXPECT_EQ(tree.elements.back().value, std::string(10, 'V'));
  EXPECT_EQ(tree.elements.back().description, "D");
  EXPECT_EQ(tree.elements.back().title, std::string(1985, 'T'));
}

TEST(TreeWalk, APieceThatDoesNotFitIsLeftOutWholeWhileLaterOnesStillAreTried) {
  TreeScene scene;
  scene.fake->forget(scene.window, ax::kTitle);
  for (int at = 0; at < 20; ++at) scene.child(scene.window, "AXStaticText", std::string(2048, 'a'));
  Tree tree(scene.fake, scene.clock, kTreePid, computer::desktop::kInspectionBudget);
  tree.walk(scene.window, 0);
  EXPECT_TRUE(tree.truncated);
  EXPECT_LE(tree.text.size(), computer::desktop::kWalkTextBytes);
  // 15 titles of 2048 bytes with their line feeds are 30734 bytes; a 16th does
  // not fit, and no piece is ever split.
  EXPECT_EQ(tree.text.size(), 15u * 2048u + 14u);
  // Window and all 20 texts are recorded, although just 15 titles are in the text. It stops at
  // 30734 bytes without becoming full, so later elements are still entered and lose their place in
  // the text alone.
  EXPECT_EQ(tree.elements.size(), 21u);
}

TEST(TreeWalk, TheDeadlineKeepsWhatWasReadAndAPassedOneReadsNothing) {
  struct Case {
    std::string name;
    std::chrono::milliseconds cost;
    std::chrono::milliseconds before;
    bool some;
  };
  const Case cases[] = {
      {"passes in the middle", std::chrono::milliseconds(20), {}, true},
      {"passed before the walk", {}, std::chrono::milliseconds(1600), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeScene scene;
    scene.leaves(scene.window, 60);
    // Set after the scene is built, so the cost falls on the walk. At 20 ms a read, 80 reads use
    // up 1600 ms, fewer than two for each of the 61 elements, so the deadline passes partway.
    scene.fake->set_read_cost(c.cost);
    Tree tree(scene.fake, scene.clock, kTreePid, computer::desktop::kInspectionBudget);
    // The advance has to come after the Tree is made, because its budget runs from construction.
    // Moved above that line, the 1600 ms would be spent before the deadline was set and the walk
    // would read normally.
    scene.clock->advance(c.before);
    tree.walk(scene.window, 0);
    EXPECT_TRUE(tree.truncated);
    EXPECT_EQ(!tree.elements.empty(), c.some);
    EXPECT_LT(tree.elements.size(), 61u);
    if (c.some) {
      EXPECT_EQ(tree.elements.front().title, "Window");
    }
  }
}

TEST(TreeWalk, ElementRecordsCarryRoleBoundsActionsAndEditability) {
  TreeScene scene;
  auto field = scene.child(scene.window, "AXTextField", "Name");
  scene.fake->set(field, ax::kValue, std::string("Ada"));
  scene.fake->set(field, ax::kDescription, std::string("Your name"));
  scene.fake->set(field, ax::kPosition, ax::Point{10, 20});
  scene.fake->set(field, ax::kSize, ax::Size{200, 24});
  scene.fake->set_settable(field, ax::kValue, true);
  std::vector<std::string> names;
  for (int at = 0; at < 40; ++at) names.push_back("AXAction" + std::to_string(at));
  // The limit of 32 names applies before the length check: names 0 to 31 are taken, the long one
  // at 1 is dropped, and 31 remain. It is not replaced by name 32, and AXAction2 moves up to
  // position 1.
  names[1] = std::string(129, 'L');
  scene.fake->set_actions(field, names);
  struct Odd {
    std::string name;
    ax::Value position;
    ax::Value size;
  };
  // None of these pairs makes a usable rectangle. The element must still be recorded with its
  // title, and lose just its bounds.
  const Odd odd[] = {
      {"zero width", ax::Point{0, 0}, ax::Size{0, 10}},
      {"not a number", ax::Point{std::nan(""), 0}, ax::Size{10, 10}},
      {"infinite", ax::Point{0, std::numeric_limits<double>::infinity()}, ax::Size{10, 10}},
      {"swapped types", ax::Size{10, 10}, ax::Point{0, 0}},
  };
  for (const auto& o : odd) {
    auto button = scene.child(scene.window, "AXButton", o.name);
    scene.fake->set(button, ax::kPosition, o.position);
    scene.fake->set(button, ax::kSize, o.size);
  }
  Tree tree(scene.fake, scene.clock, kTreePid, computer::desktop::kInspectionBudget);
  tree.walk(scene.window, 0);
  ASSERT_EQ(tree.elements.size(), 6u);
  const auto& record = tree.elements[1];
  EXPECT_EQ(record.role, "AXTextField");
  EXPECT_EQ(record.value, "Ada");
  EXPECT_EQ(record.description, "Your name");
  ASSERT_TRUE(record.bounds);
  EXPECT_EQ(record.bounds->x, 10);
  EXPECT_EQ(record.bounds->height, 24);
  EXPECT_TRUE(record.editable);
  // The first 32 names, the one too long left out.
  ASSERT_EQ(record.actions.size(), 31u);
  EXPECT_EQ(record.actions[1], "AXAction2");
  // Within an element the order is title, value, description, and elements follow in walk order.
  // Line feeds stand between pieces, with none at the end, and roles and action names do not
  // appear.
  EXPECT_EQ(tree.text, "Window\nName\nAda\nYour name\nzero width\nnot a number\ninfinite\nswapped types");
  for (std::size_t at = 2; at < 6; ++at) {
    SCOPED_TRACE(*tree.elements[at].title);
    EXPECT_FALSE(tree.elements[at].bounds);
    EXPECT_FALSE(tree.elements[at].editable);
  }
}

TEST(TreeReaders, OptionalTellsAMissingAttributeFromAFailure) {
  struct Case {
    std::string name;
    std::function<void(TreeScene&, ax::Element)> script;
    std::string error;  // empty: absent, no error
    bool truncated;
  };
  const Case cases[] = {
      {"no value", [](TreeScene& s, ax::Element e) { s.fake->fail(e, "AXThing", ax::kNoValue); }, "", false},
      {"unsupported", [](TreeScene& s, ax::Element e) { s.fake->fail(e, "AXThing", ax::kAttributeUnsupported); }, "",
       false},
      {"a null value", [](TreeScene& s, ax::Element e) { s.fake->set(e, "AXThing", std::monostate{}); },
       std::string(computer::desktop::kNoAttributeValue), true},
      {"another failure", [](TreeScene& s, ax::Element e) { s.fake->fail(e, "AXThing", ax::kCannotComplete); },
       std::string(computer::desktop::kUnverified), true},
      {"the deadline passed", [](TreeScene& s, ax::Element) { s.clock->advance(std::chrono::milliseconds(600)); },
       std::string(computer::desktop::kCheckTimedOut), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeScene scene;
    Tree tree(scene.fake, scene.clock, kTreePid, computer::desktop::kRefindBudget);
    // Runs once the Tree exists, so that the 600 ms of the last row count against its deadline;
    // the same advance made earlier would go unnoticed.
    c.script(scene, scene.window);
    // The answer has two layers: the outer result fails when the read went wrong, and the inner
    // optional is empty when the attribute is merely missing. Just the first kind sets truncated.
    auto read = tree.optional(scene.window, "AXThing");
    if (c.error.empty()) {
      ASSERT_TRUE(read);
      EXPECT_FALSE(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
    EXPECT_EQ(tree.truncated, c.truncated);
  }
}

TEST(TreeReaders, PresentRefusesNoElementAndKeepsTheOneItFinds) {
  TreeScene scene;
  // Nothing comes in two shapes, an empty optional and an optional holding a null element, and
  // both must be refused with the same error.
  for (auto none : {std::optional<ax::Element>(), std::optional<ax::Element>(ax::Element{})}) {
    auto found = computer::desktop::present(std::move(none));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), computer::desktop::kNoResult);
  }
  {
    auto app = computer::desktop::present(scene.fake->application(kTreePid));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(*app, scene.fake->app(kTreePid));
    // One reference, the one application() handed out: passing it through present() must neither
    // take a second nor give it back while app is alive.
    EXPECT_EQ(scene.fake->outstanding(), 1);
  }
  EXPECT_EQ(scene.fake->outstanding(), 0);
  EXPECT_EQ(scene.fake->over_released(), 0);
}

TEST(TreeReaders, TheFacilityWithoutAccessibilityRefusesCleanly) {
  auto none = std::make_shared<ax::NoAccessibility>();
  auto available = none->available();
  ASSERT_FALSE(available);
  EXPECT_EQ(available.error(), ax::NoAccessibility::kUnavailable);
  EXPECT_FALSE(none->application(kTreePid));
  // An element of another facility names nothing here.
  TreeScene scene;
  Tree tree(none, std::make_shared<support::ManualClock>(), kTreePid, computer::desktop::kInspectionBudget);
  // The walk ends with no records and no mark, so an empty tree by itself does not tell that the
  // facility cannot answer. The direct call to safe_role below does report it, as kUnverified.
  tree.walk(scene.window, 0);
  EXPECT_TRUE(tree.elements.empty());
  EXPECT_FALSE(tree.truncated);
  auto role = tree.safe_role(scene.window);
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error(), computer::desktop::kUnverified);
}

}  // namespace
