// The dictation keys: the press state's edges, and the hot keys the engine
// registers for an account's preferences on scripted hot keys.
#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/hotkeys/hotkeys_fake.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

using dictation_engine::DictationPressState;
using Action = DictationPressState::Action;
using test_support::Json;
namespace hk = platform::hotkeys;

TEST(DictationPressState, EdgesOfTheHoldAndToggleKeys) {
  struct Step {
    // 1 is the hold key and 2 the toggle key; any other number is answered with none.
    std::uint32_t role;
    bool pressed;
    Action answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The key that started a take is the one that ends it: while a take runs, the other key's press
  // and release both answer none. A toggle key acts on presses only, a hold key on both edges.
  // Unknown roles leave the state as it was, so the hold press after them still starts.
  const Case cases[] = {
      {"hold: press starts, release stops", {{1, true, Action::startHold}, {1, false, Action::stopHold}}},
      {"a repeated press starts nothing",
       {{1, true, Action::startHold}, {1, true, Action::none}, {1, false, Action::stopHold}}},
      {"toggle: one press starts, the next stops",
       {{2, true, Action::startToggle}, {2, false, Action::none}, {2, true, Action::stopToggle},
        {2, false, Action::none}}},
      {"toggle while a hold take runs", {{1, true, Action::startHold}, {2, true, Action::none}, {2, false, Action::none},
                                         {1, false, Action::stopHold}}},
      {"hold while a toggle take runs", {{2, true, Action::startToggle}, {2, false, Action::none},
                                         {1, true, Action::none}, {1, false, Action::none}}},
      {"a release never pressed", {{1, false, Action::none}, {2, false, Action::none}}},
      {"another role", {{0, true, Action::none}, {3, true, Action::none}, {1, true, Action::startHold}}},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so that no key stays down from the one before.
    DictationPressState press;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(press.edge(c.steps[i].role, c.steps[i].pressed), c.steps[i].answer) << c.name << ", step " << i;
  }
  // A take that finishes by itself: the next toggle press starts again; the
  // held key stays down, so its release answers nothing.
  DictationPressState press;
  // finished() ends the take while key 2 is still down. Its release then answers nothing, and the
  // next press starts a take where it would otherwise have stopped one.
  ASSERT_EQ(press.edge(2, true), Action::startToggle);
  press.finished();
  EXPECT_EQ(press.edge(2, false), Action::none);
  EXPECT_EQ(press.edge(2, true), Action::startToggle);
  // The second toggle take is running, so the hold key's press is ignored, but the key is still
  // recorded as down.
  ASSERT_EQ(press.edge(1, true), Action::none);
  // reset() drops the take and keeps the record of held keys, which must follow the physical key.
  // The release clears that record without stopping anything.
  press.reset();
  EXPECT_TRUE(press.held(1));
  EXPECT_EQ(press.edge(1, false), Action::none) << "released after a reset";
  EXPECT_EQ(press.edge(1, true), Action::startHold) << "the next press starts again";
}

class DictationKeys : public ::testing::Test {
 protected:
  // The order matters: the set-up comes before any account action, and accessibility is trusted
  // before the activation. The casts rely on the harness installing the fakes; another
  // implementation would give a null pointer.
  void SetUp() override {
    ASSERT_TRUE(engine.send({{"action", "setup"}, {"path", (dir / "dictation").string()}}).at("ok").get<bool>());
    const auto facilities = engine.app.app().try_state<platform::Facilities>();
    keys = std::dynamic_pointer_cast<hk::FakeHotKeys>(facilities->hotkeys);
    std::dynamic_pointer_cast<platform::accessibility::FakeAccessibility>(facilities->accessibility)->set_trusted(true);
    revision = result({{"action", "activate"}, {"account", "a"}}).at("revision").get<std::string>();
  }
  // A refused request is recorded as a failure and the test goes on, with a null value where the
  // reply carries no result.
  Json result(const Json& request) {
    const auto reply = engine.send(request);
    EXPECT_TRUE(reply.at("ok").get<bool>()) << reply.dump();
    return reply.value("result", Json());
  }
  // Sends the revision last received and keeps the one that comes back, so that several updates in
  // a row are accepted. A refused shortcut returns the unchanged revision, which remains valid for
  // the next call.
  Json update(const std::string& hold, const std::string& toggle = "none") {
    auto status = result({{"action", "update"},
                          {"account", "a"},
                          {"revision", revision},
                          {"preferences",
                           {{"hold", hold},
                            {"toggle", toggle},
                            {"processing", "onDevice"},
                            {"locale", "en-US"},
                            {"dictionary", Json::array()},
                            {"saveRecent", false}}}});
    revision = status.at("revision").get<std::string>();
    return status;
  }

  // Declared before the engine, so it is destroyed after it and the folder outlives the engine
  // that uses it.
  test_support::ScratchDir dir;
  test_support::EngineApp engine;
  std::shared_ptr<hk::FakeHotKeys> keys;
  std::string revision;
};

using Registered = std::vector<std::pair<hk::Combination, hk::HotKeyId>>;
// Every hot key the engine registers carries this signature, which tells its events from those of
// other owners.
constexpr auto kOVDT = hk::signature("OVDT");

TEST_F(DictationKeys, TheKeysFollowThePreferencesAndATakenKeyKeepsThePreviousOne) {
  auto status = update("controlOptionSpace");
  EXPECT_EQ(status.at("registered"), Json({{"hold", true}, {"toggle", false}}));
  // The hold key alone is registered, as the toggle is "none".
  EXPECT_EQ(keys->registered(), (Registered{{{hk::kKeySpace, hk::kControl | hk::kOption}, {kOVDT, 10}}}));
  EXPECT_EQ(keys->handlers(), 1u);

  status = update("optionSpace");
  // The list holds one entry, so the earlier combination was released when the new one came in.
  EXPECT_EQ(keys->registered(), (Registered{{{hk::kKeySpace, hk::kOption}, {kOVDT, 12}}}));

  // From here on this combination counts as owned by someone else, so registering it fails.
  keys->take_elsewhere({hk::kKeyD, hk::kCommand | hk::kShift});
  const auto before = revision;
  status = update("commandShiftD");
  // The refusal arrives inside a successful reply, as the status's error, which is why update()
  // can still be used here.
  EXPECT_EQ(status.at("error"), std::string(dictation_engine::kShortcutTaken));
  EXPECT_EQ(status.at("preferences").at("hold"), "optionSpace") << "nothing saved";
  EXPECT_EQ(status.at("revision"), before);
  EXPECT_EQ(keys->registered(), (Registered{{{hk::kKeySpace, hk::kOption}, {kOVDT, 12}}})) << "the old key stays";

  status = update("none");
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(keys->handlers(), 0u) << "no key, no handler";
}

TEST_F(DictationKeys, AnotherOwnersEventPassesAndAFailedStartIsTheError) {
  update("optionSpace");
  auto& app = engine.app.app();
  // The signature differs, so the engine must leave the event for its owner to handle.
  EXPECT_EQ(test_support::on_main(app, [&] { return keys->fire({{hk::signature("OVVC"), 1}, hk::Kind::pressed}); }),
            hk::kNotHandled);
  // The id 12 belongs to optionSpace here as in the test above, where it was the second key
  // registered; the expected ids therefore do not count registrations. The event is the engine's
  // own, so it is reported as handled even though the start behind it fails.
  EXPECT_EQ(test_support::on_main(app, [&] { return keys->fire({{kOVDT, 12}, hk::Kind::pressed}); }), hk::kHandled);
  const auto status = result({{"action", "status"}, {"account", "a"}});
  EXPECT_FALSE(status.at("error").is_null()) << "the hot-key start's failure is shown";
  // An empty mode means that no take is thought to be running, so the next press can start one
  // instead of being taken for a stop or ignored.
  EXPECT_FALSE(test_support::on_main(app, [] { return dictation_engine::manager().press.mode.has_value(); }))
      << "the press state is finished";
}

}  // namespace
