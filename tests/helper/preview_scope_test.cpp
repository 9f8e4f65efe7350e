// The sharing scope's parsing and gate, and the rules for the previews' owner window.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helper/base/preview_scope.hpp"

namespace {

using computer_use_helper::preview_scope::ComputerPreviewOwner;
using computer_use_helper::preview_scope::ComputerPreviewScope;
using computer_use_helper::preview_scope::ComputerPreviewScopeGate;
using Json = nlohmann::json;

// A revision has to be a whole number from 0 to 2^53 - 1, the range in which a double holds
// integers exactly. So 3.0 counts as 3, while 7.5, a boolean and a numeric string are refused. A
// null owner is a valid scope without an owner, but a missing owner key is refused.
TEST(PreviewScope, ParsesOwnerAndRevision) {
  struct Case {
    Json payload;
    std::optional<ComputerPreviewScope> scope;
  };
  // The longest owner accepted; one more character turns the result into nullopt.
  const std::string longest(16'384, 'o');
  const Case cases[] = {
      {{{"owner", "p"}, {"revision", 9007199254740991ull}}, ComputerPreviewScope{"p", 9007199254740991ull}},
      {{{"owner", "p"}, {"revision", 9007199254740992ull}}, std::nullopt},
      {{{"owner", "p"}, {"revision", 3.0}}, ComputerPreviewScope{"p", 3}},
      {{{"owner", "p"}, {"revision", 7.5}}, std::nullopt},
      {{{"owner", "p"}, {"revision", -1}}, std::nullopt},
      {{{"owner", "p"}, {"revision", true}}, std::nullopt},
      {{{"owner", "p"}, {"revision", "7"}}, std::nullopt},
      {{{"owner", "p"}}, std::nullopt},
      {{{"owner", nullptr}, {"revision", 1}}, ComputerPreviewScope{std::nullopt, 1}},
      {{{"revision", 1}}, std::nullopt},
      {{{"owner", ""}, {"revision", 1}}, std::nullopt},
      {{{"owner", 5}, {"revision", 1}}, std::nullopt},
      {{{"owner", longest}, {"revision", 1}}, ComputerPreviewScope{longest, 1}},
      {{{"owner", longest + "o"}, {"revision", 1}}, std::nullopt},
  };
  // The payload is cut to 80 characters because the longest owner would flood a failure message.
  for (const auto& c : cases) EXPECT_EQ(ComputerPreviewScope::parse(c.payload), c.scope) << c.payload.dump().substr(0, 80);
  // Capture and picker requests name the revision "scopeRevision".
  EXPECT_EQ(ComputerPreviewScope::parse({{"owner", "p"}, {"scopeRevision", 2}}, "scopeRevision"),
            (ComputerPreviewScope{"p", 2}));
  // Without the second argument the key looked up is "revision", so this payload counts as having
  // none.
  EXPECT_EQ(ComputerPreviewScope::parse({{"owner", "p"}, {"scopeRevision", 2}}), std::nullopt);
  // The missing owner is written as an explicit null, since `parse` would refuse a payload that
  // left the key out.
  EXPECT_EQ((ComputerPreviewScope{std::nullopt, 4}).payload(), Json({{"owner", nullptr}, {"revision", 4}}));
}

// A capture without an owner belongs to no scope, not even to one without an owner, so comparing
// the two optionals for equality is not enough. For the picker, a first argument of true requires
// the given owner to be the scope's own; with false it is enough that the scope has an owner.
TEST(PreviewScope, OwnershipOfCaptureAndPicker) {
  const ComputerPreviewScope owned{"p", 1};
  const ComputerPreviewScope unowned{std::nullopt, 1};
  EXPECT_TRUE(owned.owns_capture("p"));
  EXPECT_FALSE(owned.owns_capture("q"));
  EXPECT_FALSE(owned.owns_capture(std::nullopt));
  EXPECT_FALSE(unowned.owns_capture(std::nullopt));

  EXPECT_FALSE(unowned.allows_picker(false, std::nullopt));
  EXPECT_TRUE(owned.allows_picker(false, std::nullopt));
  EXPECT_TRUE(owned.allows_picker(true, "p"));
  EXPECT_FALSE(owned.allows_picker(true, "q"));
  EXPECT_FALSE(owned.allows_picker(true, std::nullopt));
}

// The gate starts without an owner at revision 0. `update` returns the scope in force after the
// call, so a refused update shows the old one: at revision 6 both 5 and another 6 are turned down,
// even with a different owner. `matches` needs owner and revision to agree.
TEST(PreviewScope, GateTakesOnlyHigherRevisions) {
  ComputerPreviewScopeGate gate;
  EXPECT_TRUE(gate.matches({std::nullopt, 0}));
  EXPECT_EQ(gate.update({"a", 6}), (ComputerPreviewScope{"a", 6}));
  EXPECT_EQ(gate.update({"b", 5}), (ComputerPreviewScope{"a", 6}));
  EXPECT_EQ(gate.update({"b", 6}), (ComputerPreviewScope{"a", 6}));
  EXPECT_TRUE(gate.matches({"a", 6}));
  EXPECT_FALSE(gate.matches({std::nullopt, 6}));
  EXPECT_FALSE(gate.matches({"a", 5}));
  // A null owner is taken like any other as long as its revision is higher, which ends the hold of
  // "a".
  gate.update({std::nullopt, 7});
  EXPECT_TRUE(gate.matches({std::nullopt, 7}));
  EXPECT_FALSE(gate.matches({"a", 7}));
}

// The facts of a valid owner window; each case spoils one.
struct Facts {
  // Has to agree with an entry in `active` and with the window number in `records`.
  std::uint32_t window = 42;
  std::int32_t parent = 100;
  std::int32_t helper = 200;
  bool running = true;
  bool hidden = false;
  // May be the parent or the helper; empty means that no application is in front.
  std::optional<std::int32_t> frontmost = 100;
  std::set<std::uint32_t> active = {41, 42};
  // Uses the keys of the macOS window list, whose Y counts downwards from the top of the desktop.
  Json records = Json::array({{{"kCGWindowNumber", 42},
                               {"kCGWindowOwnerPID", 100},
                               {"kCGWindowLayer", 0},
                               {"kCGWindowIsOnscreen", true},
                               {"kCGWindowBounds", {{"X", 10}, {"Y", 20}, {"Width", 300}, {"Height", 200}}}}});
  // Used to turn Y around: the bottom edge at 20 + 200 = 220 below the top becomes y = 1000 - 220
  // = 780 in the snapshot, counted upwards.
  double top = 1000;

  std::optional<ComputerPreviewOwner::Snapshot> validate() const {
    return ComputerPreviewOwner::validate(window, parent, helper, running, hidden, frontmost, active, records, top);
  }
  // Sets the key in the first record, replacing the value there, and leaves the other facts valid.
  Facts& with(const char* key, Json value) {
    records[0][key] = std::move(value);
    return *this;
  }
};

TEST(PreviewOwner, AcceptsOnlyTheParentsFrontOrdinaryWindow) {
  const auto valid = Facts().validate();
  ASSERT_TRUE(valid);
  EXPECT_EQ(*valid, (ComputerPreviewOwner::Snapshot{42, {10, 1000 - 220, 300, 200}}));
  Facts helper_in_front;
  helper_in_front.frontmost = 200;
  EXPECT_EQ(helper_in_front.validate(), valid);

  struct Case {
    const char* name;
    Facts facts;
  };
  // Builds a fresh set of facts for each case, so no change carries over to the next. The
  // parameter is generic because every lambda passed in has its own type.
  auto spoil = [](auto change) {
    Facts facts;
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {"window 0", spoil([](Facts& f) { f.window = 0; f.active.insert(0); })},
      {"parent below 2", spoil([](Facts& f) { f.parent = 1; })},
      {"helper is the parent", spoil([](Facts& f) { f.helper = 100; })},
      {"parent not running", spoil([](Facts& f) { f.running = false; })},
      {"parent hidden", spoil([](Facts& f) { f.hidden = true; })},
      {"desktop top not finite", spoil([](Facts& f) { f.top = std::numeric_limits<double>::infinity(); })},
      {"no frontmost application", spoil([](Facts& f) { f.frontmost.reset(); })},
      {"another application in front", spoil([](Facts& f) { f.frontmost = 300; })},
      {"window on another space", spoil([](Facts& f) { f.active = {41}; })},
      {"no record", spoil([](Facts& f) { f.records = Json::array(); })},
      {"two records", spoil([](Facts& f) { f.records.push_back(f.records[0]); })},
      {"window of another process", spoil([](Facts& f) { f.with("kCGWindowOwnerPID", 300); })},
      {"not at layer 0", spoil([](Facts& f) { f.with("kCGWindowLayer", 3); })},
      {"off screen", spoil([](Facts& f) { f.with("kCGWindowIsOnscreen", false); })},
      {"no bounds", spoil([](Facts& f) { f.records[0].erase("kCGWindowBounds"); })},
      {"bounds not a rectangle", spoil([](Facts& f) { f.with("kCGWindowBounds", {{"X", 1}, {"Y", 2}}); })},
      {"empty rectangle",
       spoil([](Facts& f) { f.with("kCGWindowBounds", {{"X", 1}, {"Y", 2}, {"Width", 0}, {"Height", 5}}); })},
      {"rectangle overflowing",
       spoil([](Facts& f) { f.with("kCGWindowBounds", {{"X", 1e308}, {"Y", 2}, {"Width", 1e308}, {"Height", 5}}); })},
      {"frame overflowing",
       spoil([](Facts& f) {
         // Here the rectangle itself is finite, and it is turning Y around that overflows:
         // -1.7e308 - 1.7e308 is beyond the range of a double. In the case before, the right edge
         // already overflows at 1e308 + 1e308.
         f.top = -1.7e308;
         f.with("kCGWindowBounds", {{"X", 1}, {"Y", 1.7e308}, {"Width", 5}, {"Height", 5}});
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.facts.validate(), std::nullopt) << c.name;
}

}  // namespace
