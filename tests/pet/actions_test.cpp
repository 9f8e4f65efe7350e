// The pet page's actions through companion_window_action on the headless host:
// one table of request and outcome (what reaches the main page, what the
// native surface was asked, the refusals), then the actions that change the
// pet state, the window or the main window.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/pet/companion_window.hpp"
#include "tests/harness/pet_png.hpp"
#include "tests/pet/pet_fixture.hpp"

namespace {

namespace pet = companion_window;
using pet_test::Json;
using pet_test::PetCommands;
using namespace std::chrono_literals;

// Sends the pet page's actions through the real command and checks the outcome from several sides:
// the reply, the scripts that reached the main page, the calls the scripted surface recorded, the
// windows and the pet state. Every test starts from a claimed lease and a synced payload, since
// actions are judged against both. A forwarded action appears as a main-page script carrying the
// event name below, and its detail is compared as exact text. Tests that need other conditions
// sync a second payload, claim again or rearrange the windows first.
constexpr const char* kRequested = "orvella:companion-window-requested";

// A payload with a task, a voice conversation and two contexts.
Json voice_payload(bool active, bool screen, const char* attention) {
  auto payload = pet_test::pet_payload();
  payload["voice"] = Json{{"token", "v1"}, {"label", "Call"}, {"active", active}, {"screen", screen}};
  // A null attention leaves the key out altogether, which is the state in which a review is
  // refused.
  if (attention) payload["voice"]["attention"] = attention;
  Json contexts = Json::array();
  // The tokens run from c0 to c8, one more than a submit may name, so the nine-context case is
  // refused for its count and not for an unlisted token.
  for (int i = 0; i < 9; ++i)
    contexts.push_back(Json{{"token", "c" + std::to_string(i)}, {"kind", "project"}, {"label", "P"}});
  payload["context"] = contexts;
  return payload;
}

// Fixture that holds a live lease over a payload in which voice, screen sharing and a review
// request are all available, so a refusal in a test comes from what that test changed or sent.
class PetActions : public PetCommands {
 public:
  void SetUp() override {
    // The base set-up must come first: it installs the fake facilities and opens the main page
    // that claim() and sync() call through.
    PetCommands::SetUp();
    lease_ = claim();
    ASSERT_EQ(outcome(sync(lease_, voice_payload(true, true, "Check this"))), "");
  }
  // Takes the lease as an argument so a test can send a wrong one, and returns the whole reply for
  // tests that look at more than the error text.
  test_support::CallResult act(const Json& action, const std::string& lease) {
    return pet_page().call("companion_window_action", {{"request", {{"lease", lease}, {"action", action}}}});
  }
  // Uses the fixture's current lease and reduces the reply to its error text, with "" for success.
  std::string act(const Json& action) { return outcome(act(action, lease_)); }
  // The detail of the last request the main page received, or "" when none came since `before`.
  std::string forwarded_since(std::size_t before) {
    const auto scripts = main_page().scripts();
    // Walks back from the newest script and stops at index `before`, the script count taken before
    // the action, so requests from earlier actions are never returned.
    for (std::size_t i = scripts.size(); i > before; --i) {
      const auto& text = scripts[i - 1];
      if (text.find(kRequested) == std::string::npos) continue;
      // The marker is 8 characters long, so `from` is the first character of the detail; the last
      // 4 characters of the script close the call and are cut off.
      const auto from = text.find("{detail:") + 8;
      return text.substr(from, text.size() - from - 4);
    }
    return "";
  }
  std::string lease_;
};

// One row of the table; the name labels failures and also picks out the two rows that the loop
// treats differently.
struct ActionCase {
  const char* name;
  Json action;
  const char* error;        // "" for success
  const char* forwarded;    // the action's written form when it reached the main page, else ""
};

TEST_F(PetActions, EachActionAsRequestAndOutcome) {
  const auto png = test_support::png_url(test_support::png_image(4, 4));
  // Both sides of the context limit: c0 to c7 is accepted, and adding c8 is refused although the
  // payload lists it.
  Json nine = Json::array();
  Json eight = Json::array();
  for (int i = 0; i < 9; ++i) {
    nine.push_back("c" + std::to_string(i));
    if (i < 8) eight.push_back("c" + std::to_string(i));
  }
  // The rows share one lease and one state, so none may hide the pet, which would end the lease,
  // or expand it, which would let the 200 layout reach the surface. The forwarded text has its own
  // field order: "submit full" sends id second and expects it last. A null context is dropped,
  // while an empty array is kept. Heights 143 and 385 lie just outside the accepted 144 to 384.
  const std::vector<ActionCase> cases = {
      {"open", {{"type", "open"}, {"taskID", "t1"}}, "", R"({"type":"open","taskID":"t1"})"},
      {"open unlisted", {{"type", "open"}, {"taskID", "t2"}}, "That pet task is no longer available", ""},
      {"voice on", {{"active", true}, {"token", "v1"}, {"type", "voice"}}, "", R"({"type":"voice","token":"v1","active":true})"},
      {"voice empty token", {{"type", "voice"}, {"token", ""}, {"active", true}},
       "That pet voice control is no longer available", ""},
      {"voice other token", {{"type", "voice"}, {"token", "v2"}, {"active", false}},
       "That pet voice control is no longer available", ""},
      {"mute", {{"type", "mute"}, {"token", "v1"}, {"muted", true}}, "", R"({"type":"mute","token":"v1","muted":true})"},
      {"output", {{"type", "output"}, {"token", "v1"}, {"muted", false}}, "",
       R"({"type":"output","token":"v1","muted":false})"},
      {"review", {{"type", "review"}, {"token", "v1"}}, "", R"({"type":"review","token":"v1"})"},
      {"screen", {{"type", "screen"}, {"token", "v1"}}, "", R"({"type":"screen","token":"v1"})"},
      {"submit bare", {{"type", "submit"}, {"token", "v1"}, {"text", "Go"}, {"context", nullptr}}, "",
       R"({"type":"submit","token":"v1","text":"Go"})"},
      {"submit full", {{"type", "submit"}, {"id", "x"}, {"context", eight}, {"text", "Go"}, {"token", "v1"}}, "",
       R"({"type":"submit","token":"v1","text":"Go","context":["c0","c1","c2","c3","c4","c5","c6","c7"],"id":"x"})"},
      {"submit empty context", {{"type", "submit"}, {"token", "v1"}, {"text", "Go"}, {"context", Json::array()}}, "",
       R"({"type":"submit","token":"v1","text":"Go","context":[]})"},
      {"submit nine contexts", {{"type", "submit"}, {"token", "v1"}, {"text", "Go"}, {"context", nine}},
       "That pet instruction is no longer available", ""},
      {"submit repeated context", {{"type", "submit"}, {"token", "v1"}, {"text", "Go"}, {"context", {"c1", "c1"}}},
       "That pet instruction is no longer available", ""},
      {"submit unknown context", {{"type", "submit"}, {"token", "v1"}, {"text", "Go"}, {"context", {"zz"}}},
       "That pet instruction is no longer available", ""},
      {"submit blank text", {{"type", "submit"}, {"token", "v1"}, {"text", " \n "}},
       "That pet instruction is no longer available", ""},
      {"submit id 128", {{"type", "submit"}, {"token", "v1"}, {"text", "Go"}, {"id", std::string(128, 'i')}}, "",
       ""},
      {"submit id 129", {{"type", "submit"}, {"token", "v1"}, {"text", "Go"}, {"id", std::string(129, 'i')}},
       "That pet instruction is no longer available", ""},
      {"layout 143", {{"type", "layout"}, {"height", 143}}, "The pet card height is invalid", ""},
      {"layout 385", {{"type", "layout"}, {"height", 385}}, "The pet card height is invalid", ""},
      {"layout collapsed", {{"type", "layout"}, {"height", 200}}, "", ""},
      {"paint", {{"type", "paint"}, {"image", png}}, "", ""},
      {"paint not png", {{"type", "paint"}, {"image", "data:image/gif;base64,AAAA"}}, "", ""},
      {"drag with extra key", {{"type", "drag"}, {"x", 1}}, "", ""},
  };
  for (const auto& c : cases) {
    // Counted afresh for each row, so a row sees only the scripts its own action caused.
    const auto before = main_page().scripts().size();
    const auto reply = act(c.action, lease_);
    if (std::string(c.name) == "paint not png") {
      // companion_png::png's own message.
      EXPECT_FALSE(reply.ok) << c.name;
      continue;
    }
    EXPECT_EQ(outcome(reply), c.error) << c.name;
    // An empty forwarded text means nothing may arrive, except for "submit id 128", which checks
    // only that the longest accepted id succeeds.
    if (*c.forwarded) {
      EXPECT_EQ(forwarded_since(before), R"({"lease":")" + lease_ + R"(","action":)" + c.forwarded + "}") << c.name;
    } else if (std::string(c.name) != "submit id 128") {
      EXPECT_EQ(forwarded_since(before), "") << c.name;
    }
  }
  // Layout while collapsed and the drag asked the surface nothing; paint drew once.
  std::vector<std::string> asked;
  // Other recorded calls, such as the sync from the set-up, are skipped. The number after "paint"
  // is the size of the decoded PNG, not of its data URL, and the refused GIF adds no entry.
  for (const auto& name : surface_->names())
    if (name.rfind("layout", 0) == 0 || name.rfind("paint", 0) == 0) asked.push_back(name);
  EXPECT_EQ(asked, (std::vector<std::string>{"paint " + std::to_string(test_support::png_image(4, 4).size())}));
}

TEST_F(PetActions, DecodingRefusals) {
  // Each row breaks the request's shape, not a pet rule: a wrong letter case, an unknown or
  // missing type, a missing or mistyped field, an extra key on expand, or a height that is no
  // whole number from 0 to 65535. A height of 143 does decode, and is refused later with its own
  // message.
  const std::vector<Json> refused = {
      {{"type", "open"}, {"taskId", "t1"}},
      {{"type", "Open"}, {"taskID", "t1"}},
      {{"type", "wave"}},
      {{"taskID", "t1"}},
      {{"type", "layout"}, {"height", -1}},
      {{"type", "layout"}, {"height", 65536}},
      {{"type", "layout"}, {"height", 200.5}},
      {{"type", "expand"}, {"expanded", true}, {"extra", 1}},
      {{"type", "voice"}, {"token", "v1"}},
      {{"type", "voice"}, {"token", "v1"}, {"active", "yes"}},
      {{"type", "submit"}, {"token", "v1"}, {"text", "Go"}, {"context", {1}}},
  };
  for (const auto& action : refused) {
    const auto reply = act(action, lease_);
    ASSERT_FALSE(reply.ok) << action.dump();
    // A decoding error names both the argument and the command, which tells it apart from the
    // pet's own refusals.
    EXPECT_NE(reply.error_text().find("request"), std::string::npos) << reply.error_text();
    EXPECT_NE(reply.error_text().find("companion_window_action"), std::string::npos) << reply.error_text();
  }
  // A repeated key is refused by the reader of the whole message.
  const auto raw = pet_page()
                       .invoke_raw("companion_window_action",
                                   R"({"request":{"lease":")" + lease_ +
                                       R"(","action":{"type":"open","taskID":"t1","taskID":"t1"}}})")
                       .wait();
  // The wait may give no reply at all, so this is checked before the reply is read.
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->ok);
}

TEST_F(PetActions, VoiceRecordRulesForSwitchesReviewAndScreen) {
  // Replaces the payload under the same lease: the conversation is now inactive and has no
  // attention text, but still offers a screen.
  ASSERT_EQ(outcome(sync(lease_, voice_payload(false, true, nullptr))), "");
  // Voice is accepted for an inactive conversation, since it is the switch that starts one; mute
  // and output need it to be active already.
  EXPECT_EQ(act({{"type", "voice"}, {"token", "v1"}, {"active", true}}), "");
  EXPECT_EQ(act({{"type", "mute"}, {"token", "v1"}, {"muted", true}}), "That pet voice control is no longer available");
  EXPECT_EQ(act({{"type", "output"}, {"token", "v1"}, {"muted", true}}),
            "That pet voice control is no longer available");
  EXPECT_EQ(act({{"type", "review"}, {"token", "v1"}}), "There is no current voice request to review");
  EXPECT_EQ(act({{"type", "screen"}, {"token", "v1"}}), "Screen sharing is unavailable for this voice conversation");
  // The opposite pair, active but without a screen, gives the same refusal, so screen sharing
  // needs both flags.
  ASSERT_EQ(outcome(sync(lease_, voice_payload(true, false, nullptr))), "");
  EXPECT_EQ(act({{"type", "screen"}, {"token", "v1"}}), "Screen sharing is unavailable for this voice conversation");
}

TEST_F(PetActions, ReviewAndScreenBringTheMainWindowForward) {
  // Hidden first, so that being visible afterwards can only be the work of the review action.
  main_page().window()->hide();
  EXPECT_EQ(act({{"type", "review"}, {"token", "v1"}}), "");
  fake_sync();
  EXPECT_TRUE(main_page().window()->is_visible());
  EXPECT_TRUE(main_page().window()->is_focused());
  // Moves the focus to the pet, so the last check shows that the screen action itself brought it
  // back to the main window.
  pet_window()->set_focus();
  EXPECT_EQ(act({{"type", "screen"}, {"token", "v1"}}), "");
  EXPECT_TRUE(main_page().window()->is_focused());
}

TEST_F(PetActions, VoiceAndSubmitSetTheVoiceRequestEvenWhenForwardingFails) {
  // Reads the state directly, because the voice request is not part of any reply; a state that
  // cannot be read counts as not requested.
  const auto requested = [] {
    return pet::STATE().with([](companion_rules::State& s) { return s.voice_requested.has_value(); }).value_or(false);
  };
  // Switching voice off succeeds but leaves no voice request behind.
  EXPECT_EQ(act({{"type", "voice"}, {"token", "v1"}, {"active", false}}), "");
  EXPECT_FALSE(requested());
  // The main page leaves the application: forwarding fails its caller check.
  main_page().follow_link("https://example.com/");
  EXPECT_EQ(act({{"type", "submit"}, {"token", "v1"}, {"text", "Go"}}), std::string(pet::kNoAccess));
  // The request stays set although the submit was answered with an error, so a failed forward does
  // not undo it.
  EXPECT_TRUE(requested());
}

TEST_F(PetActions, LayoutOnlyWhileExpanded) {
  EXPECT_EQ(act({{"type", "expand"}, {"expanded", true}}), "");
  // The page learns of the change through a script, and the newest one must carry the flag.
  EXPECT_NE(pet_page().scripts().back().find(R"("expanded":true)"), std::string::npos);
  // Both ends of the height range are accepted, and once expanded each one reaches the surface.
  EXPECT_EQ(act({{"type", "layout"}, {"height", 144}}), "");
  EXPECT_EQ(act({{"type", "layout"}, {"height", 384}}), "");
  std::vector<std::string> layouts;
  for (const auto& name : surface_->names())
    if (name.rfind("layout", 0) == 0) layouts.push_back(name);
  EXPECT_EQ(layouts, (std::vector<std::string>{"layout 144", "layout 384"}));
  // The image that follows is a valid PNG, so the error can only come from the surface's own
  // answer.
  surface_->answer_paint(false);
  EXPECT_EQ(act({{"type", "paint"}, {"image", test_support::png_url(test_support::png_image(2, 2))}}),
            "The transparent pet image could not be drawn");
}

TEST_F(PetActions, HideEndsTheLeaseAndEveryLaterActionIsRefused) {
  const auto before = main_page().scripts().size();
  // Hide tolerates the extra key, and the forwarded form below no longer contains it.
  EXPECT_EQ(act({{"type", "hide"}, {"why", "bored"}}), "");
  EXPECT_EQ(forwarded_since(before), R"({"lease":")" + lease_ + R"(","action":{"type":"hide"}})");
  EXPECT_FALSE(pet_window()->is_visible());
  EXPECT_EQ(events().back(), "UserHide");
  for (const auto* type : {"hide", "drag", "expand", "layout"}) {
    // Each action gets the fields its type needs, with a height inside the range, so the refusal
    // is about the ended lease and not about decoding.
    Json action{{"type", type}};
    if (std::string(type) == "expand") action["expanded"] = false;
    if (std::string(type) == "layout") action["height"] = 200;
    EXPECT_EQ(act(action), std::string(pet::kExpired)) << type;
  }
}

TEST_F(PetActions, HideWithTheMainWindowGoneStillHidesThePet) {
  // A second window at the main page's address is not taken in its place: the main window is known
  // by its label.
  auto other = test_support::FakePage::open(app(), "main-1", "orvella://localhost/");
  main_page().window()->destroy();
  // The error reports only the lost forward; the pet window is hidden all the same.
  EXPECT_EQ(act({{"type", "hide"}}), "The main Orvella window is unavailable");
  EXPECT_FALSE(pet_window()->is_visible());
}

TEST_F(PetActions, ExpandWithoutPayloadKeepsTheFlag) {
  const auto lease = claim();  // a new claim clears the payload
  // The one-argument act() reads lease_, so it must hold the new lease or the action would fail as
  // expired.
  lease_ = lease;
  EXPECT_EQ(act({{"type", "expand"}, {"expanded", true}}), "The pet has no current content");
  // The action answered with an error, yet the flag it set stays true beside the null payload.
  EXPECT_EQ(state_text(), R"({"lease":")" + lease + R"(","payload":null,"expanded":true})");
}

TEST_F(PetActions, OnlyThePetPageActs) {
  // The lease and the action are both valid here, so the refusal rests on the calling page alone.
  const auto reply = main_page().call("companion_window_action",
                                      {{"request", {{"lease", lease_}, {"action", {{"type", "drag"}}}}}});
  EXPECT_EQ(outcome(reply), std::string(pet::kNoAccess));
  // The reverse case: the right page with a wrong lease gets the expired message instead.
  EXPECT_EQ(act({{"type", "drag"}}, "not-the-lease").error_text(), std::string(pet::kExpired));
}

}  // namespace
