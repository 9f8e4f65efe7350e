// Saved inspections on the scripted facility: eight kept, 30 s on the manual
// clock, a relaunched application, and re-finding a control only while it is
// still inside the same focused window of the same process, with its whole
// ancestry readable and not secure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility_fake.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_tree.hpp"

namespace {

namespace ax = platform::accessibility;
namespace access = computer::desktop::accessibility;
using computer::desktop::Tree;

// Checks the store of saved inspections by taking a snapshot, changing the fake facility or the
// clock, and asking for a control back. A StoreScene walks its focused window into a list of
// handles and moves that list into the store; select() then names a control by snapshot id and
// position in that list. Facility, walk and store share one manual clock, so a snapshot's age
// follows from the test's own advances. Outcomes are compared as strings, "found" for success and
// the error text otherwise.
constexpr std::int32_t kStorePid = 4242;
constexpr std::string_view kStoreBundle = "org.example.Notes.desktop";

// Notes: an application element whose focused window holds a group with a
// button, and a second window.
struct StoreScene {
  // Declaration order matters: members are initialised from top to bottom, and fake takes clock,
  // app takes fake, and store takes both, so none of them may move above what it uses.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<ax::FakeAccessibility> fake = std::make_shared<ax::FakeAccessibility>(clock);
  ax::Element app = fake->app(kStorePid);
  ax::Element window;
  ax::Element other_window;
  ax::Element group;
  ax::Element button;
  access::Snapshots store{fake, clock};

  StoreScene() {
    // The order of adoption fixes the numbers used below: the walk counts window as 0, so group is
    // 1 and button is 2. The second window hangs under the application, outside that walk.
    window = add(app, "AXWindow");
    other_window = add(app, "AXWindow");
    group = add(window, "AXGroup");
    button = add(group, "AXButton");
    fake->set(button, ax::kTitle, std::string("Send"));
    fake->set(app, ax::kFocusedWindow, window);
  }

  ax::Element add(ax::Element parent, std::string_view role) {
    ax::Element made = fake->add(kStorePid, role);
    fake->adopt(parent, made);
    return made;
  }

  // Walks the focused window as an inspection does and saves it.
  std::string inspect() {
    Tree tree(fake, clock, kStorePid, computer::desktop::kInspectionBudget);
    tree.walk(window, 0);
    // The walk's first element is the window, a reference of the facility's.
    const ax::Element held = tree.handles.front();
    // held is copied out before the vector is moved: function arguments are evaluated in no fixed
    // order, so calling front() inside this call could meet a vector already emptied.
    return store.save(kStoreBundle, kStorePid, held, std::move(tree.handles));
  }

  support::Result<ax::Element> select(const std::string& id, std::uint32_t element = 2,
                                std::string_view bundle = kStoreBundle, std::int32_t pid = kStorePid) {
    return store.selected(bundle, id, element, pid);
  }
};

std::string store_error(const support::Result<ax::Element>& found) { return found ? "found" : found.error(); }

TEST(SavedInspections, ANinthSaveDropsTheOldestAndKeepsEight) {
  StoreScene scene;
  std::vector<std::string> ids;
  for (int at = 0; at < 9; ++at) {
    ids.push_back(scene.inspect());
    // Different instants make the oldest snapshot unambiguous. Nine steps add up to 900 ms, far
    // below the 30 s limit, so a missing snapshot was dropped for number and not for age.
    scene.clock->advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(store_error(scene.select(ids[0])), access::kExpired);
  for (int at = 1; at < 9; ++at) {
    SCOPED_TRACE(at);
    auto found = scene.select(ids[at]);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, scene.button);
  }
}

TEST(SavedInspections, OnEqualInstantsTheSmallestIdGoesFirst) {
  StoreScene scene;
  std::vector<std::string> ids;
  for (int at = 0; at < 8; ++at) ids.push_back(scene.inspect());
  const std::string smallest = *std::min_element(ids.begin(), ids.end());
  // The ninth save must pick its victim among the eight already kept, so the result holds even if
  // its own id happens to sort lower than theirs.
  scene.inspect();
  for (const auto& id : ids) EXPECT_EQ(scene.store.holds(id), id != smallest) << id;
}

TEST(SavedInspections, ASnapshotServesForLessThanThirtySecondsAndLeavesAtTheNextSave) {
  StoreScene scene;
  const std::string id = scene.inspect();
  // At 29,999 ms the snapshot still serves; one more millisecond makes exactly 30,000 and is
  // refused, so the limit is exclusive.
  scene.clock->advance(std::chrono::milliseconds(29'999));
  EXPECT_EQ(store_error(scene.select(id)), "found");
  scene.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(store_error(scene.select(id)), access::kInspectAgain);
  // Age alone does not remove a snapshot: it is still held and answers kInspectAgain. The save
  // below clears it out, after which the same id gets kExpired, like an id the store does not
  // know.
  EXPECT_TRUE(scene.store.holds(id));
  scene.inspect();
  EXPECT_FALSE(scene.store.holds(id));
  EXPECT_EQ(store_error(scene.select(id)), access::kExpired);
}

TEST(SavedInspections, ReFindingRefusesEveryChangeSinceTheInspection) {
  struct Case {
    std::string name;
    std::function<void(StoreScene&)> change;
    std::uint32_t element = 2;  // the button: window 0, group 1, button 2
    std::string_view bundle = kStoreBundle;
    std::int32_t pid = kStorePid;
    std::string error;
  };
  // Rows with an empty change put the difference in the arguments: a relaunch is the same bundle
  // with another pid, and element 3 is the first number past the recorded 0 to 2. The last two
  // rows guard against refusing too much.
  const std::vector<Case> cases = {
      {"the application relaunched", [](StoreScene&) {}, 2, kStoreBundle, kStorePid + 1,
       std::string(access::kInspectAgain)},
      {"another application", [](StoreScene&) {}, 2, "org.example.Atlas.desktop", kStorePid,
       std::string(access::kInspectAgain)},
      {"an unknown snapshot", [](StoreScene&) {}, 2, kStoreBundle, kStorePid, std::string(access::kExpired)},
      {"the element id is the element count", [](StoreScene&) {}, 3, kStoreBundle, kStorePid,
       std::string(access::kNotInSnapshot)},
      {"the user switched windows",
       [](StoreScene& s) { s.fake->set(s.app, ax::kFocusedWindow, s.other_window); }, 2, kStoreBundle, kStorePid,
       std::string(access::kWindowChanged)},
      {"no focused window", [](StoreScene& s) { s.fake->forget(s.app, ax::kFocusedWindow); }, 2, kStoreBundle,
       kStorePid, std::string(access::kNoFocusedWindow)},
      {"the control moved into another window",
       [](StoreScene& s) { s.fake->set(s.group, ax::kParent, s.other_window); }, 2, kStoreBundle, kStorePid,
       std::string(access::kMovedOutside)},
      {"an ancestor became protected", [](StoreScene& s) { s.fake->set(s.group, ax::kProtectedContent, true); }, 2,
       kStoreBundle, kStorePid, std::string(computer::desktop::kSecure)},
      {"the control itself became password text",
       [](StoreScene& s) { s.fake->set(s.button, ax::kSubrole, std::string(ax::kSecureTextField)); }, 2,
       kStoreBundle, kStorePid, std::string(computer::desktop::kSecure)},
      {"the control is gone", [](StoreScene& s) { s.fake->destroy(s.button); }, 2, kStoreBundle, kStorePid,
       std::string(computer::desktop::guard::kControlGone)},
      {"the control now belongs to another process", [](StoreScene& s) { s.fake->set_pid(s.button, kStorePid + 7); },
       2, kStoreBundle, kStorePid, std::string(computer::desktop::guard::kAmbiguous)},
      {"an ancestor of another process", [](StoreScene& s) { s.fake->set_pid(s.group, kStorePid + 7); }, 2,
       kStoreBundle, kStorePid, std::string(computer::desktop::guard::kAmbiguous)},
      {"the chain ends before the application", [](StoreScene& s) { s.fake->forget(s.group, ax::kParent); }, 2,
       kStoreBundle, kStorePid, std::string(computer::desktop::guard::kIncomplete)},
      {"an unreadable parent",
       [](StoreScene& s) { s.fake->fail(s.group, ax::kParent, ax::kCannotComplete); }, 2, kStoreBundle, kStorePid,
       std::string(computer::desktop::kUnverified)},
      {"no application element", [](StoreScene& s) { s.fake->refuse_application(kStorePid); }, 2, kStoreBundle,
       kStorePid, std::string(computer::desktop::kNoResult)},
      {"the window itself is still fine", [](StoreScene&) {}, 0, kStoreBundle, kStorePid, "found"},
      {"a moved or resized window is no change",
       [](StoreScene& s) { s.fake->set(s.window, ax::kPosition, ax::Point{400, 300}); }, 2, kStoreBundle, kStorePid,
       "found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreScene scene;
    std::string id = scene.inspect();
    // The row for an unknown snapshot needs an id that save did not return, while the store still
    // holds the real one.
    if (c.error == access::kExpired) id = "00000000-0000-4000-8000-000000000000";
    c.change(scene);
    {
      auto found = scene.select(id, c.element, c.bundle, c.pid);
      EXPECT_EQ(store_error(found), c.error);
    }
    EXPECT_EQ(scene.fake->deliveries().size(), 0u);
  }
}

TEST(SavedInspections, AncestryDeeperThanTwelveCannotBeVerified) {
  struct Case {
    // Ten groups plus the window and the application make 12 ancestors, which is allowed; eleven
    // groups make 13.
    int groups;  // between the window and the button
    std::string error;
  };
  // The button's ancestors: the groups, the window, the application.
  const Case cases[] = {{10, "found"}, {11, std::string(computer::desktop::guard::kTooDeep)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    StoreScene scene;
    ax::Element parent = scene.window;
    // With eleven groups the button sits at depth 12 below the window, which the walk still
    // records, so the refusal comes from climbing its ancestors and not from a missing element.
    for (int at = 0; at < c.groups; ++at) parent = scene.add(parent, "AXGroup");
    ax::Element deep = scene.add(parent, "AXButton");
    std::string id = scene.inspect();
    std::uint32_t index = 0;
    {
      // A second walk of the unchanged tree gives the same numbering as the saved one. The scene's
      // own group and button take 1 and 2, so ten groups take 3 to 12 and the button is 13.
      Tree probe(scene.fake, scene.clock, kStorePid, computer::desktop::kInspectionBudget);
      probe.walk(scene.window, 0);
      for (std::size_t at = 0; at < probe.handles.size(); ++at)
        if (probe.handles[at] == deep) index = static_cast<std::uint32_t>(at);
    }
    ASSERT_NE(index, 0u);
    EXPECT_EQ(store_error(scene.select(id, index)), c.error);
  }
}

TEST(SavedInspections, EveryReferenceIsGivenBackAndTheApplicationElementIsBounded) {
  // Declared outside the block so its counters can still be read once the scene and its store are
  // destroyed.
  std::shared_ptr<ax::FakeAccessibility> fake;
  {
    StoreScene scene;
    fake = scene.fake;
    std::string id = scene.inspect();
    {
      auto found = scene.select(id);
      ASSERT_TRUE(found);
      EXPECT_EQ(scene.fake->messaging_timeout(scene.app), ax::kMessagingTimeout);
    }
    EXPECT_GT(fake->outstanding(), 0) << "the snapshot holds its elements";
    // Together with the first inspection this makes ten saves, past the eight kept, so the final
    // count also covers the references of dropped snapshots.
    for (int at = 0; at < 9; ++at) scene.inspect();
  }
  EXPECT_EQ(fake->outstanding(), 0);
  EXPECT_EQ(fake->over_released(), 0);
}

}  // namespace
