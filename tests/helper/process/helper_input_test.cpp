// "input.act" and "input.marker" through the helper program: a private copy of
// the built bundle with the fake facilities and a scripted desktop in its
// bundle, whose recording poster appends every posted step, focus change and
// button release to a file this test reads.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/harness/fake_helper.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Bounds on every wait; none is a timing goal.
const std::chrono::milliseconds kInputWait = waits::bound();
constexpr std::int32_t kInputPid = 812;
constexpr std::uint32_t kInputWindow = 4194310;
constexpr std::uint64_t kInputEpoch = 7;

const char* const kInputPaused =
    "Computer Use changed or is unavailable. This action was cancelled; inspect current control status before "
    "continuing.";

// The scripted desktop: the target's window at (100, 50, 640, 480), another
// application's window behind it, the target in front unless told otherwise.
Json input_world(const std::filesystem::path& record, Json changes = Json::object()) {
  Json world = {
      {"windowSystem",
       {{"windows",
         {{{"number", kInputWindow}, {"owner", kInputPid}, {"layer", 0}, {"onScreen", true},
           {"bounds", {{"x", 100}, {"y", 50}, {"width", 640}, {"height", 480}}}},
          {{"number", 9}, {"owner", 77}, {"layer", 0}, {"onScreen", true},
           {"bounds", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}}}}},
        {"running",
         {{{"pid", kInputPid}, {"applicationId", "org.example.Notes"}, {"entry", "org.example.Notes.desktop"},
           {"launched", 1766000000250LL}},
          {{"pid", 77}, {"applicationId", "org.example.Other"}, {"entry", "org.example.Other.desktop"},
           {"launched", 1}}}},
        {"foreground", kInputPid}}},
      {"focus",
       {{{"pid", kInputPid},
         {"window", {{"x", 100}, {"y", 50}, {"width", 640}, {"height", 480}}},
         {"field", {{"role", "AXTextField"}}}}}},
      {"record", record.string()}};
  if (changes.is_object()) world.merge_patch(changes);
  return world;
}

Json input_payload(Json action = Json(), Json changes = Json::object()) {
  Json payload = {{"bundleId", "org.example.Notes.desktop"},
                  {"pid", kInputPid},
                  {"launch", 1766000000.25},
                  {"windowId", kInputWindow},
                  {"bounds", {{"x", 100}, {"y", 50}, {"width", 640}, {"height", 480}}}};
  if (!action.is_null()) payload["action"] = std::move(action);
  for (const auto& [key, value] : changes.items()) payload[key] = value;
  return payload;
}

class HelperInput : public ::testing::Test {
 protected:
  using Helper = test_support::FakeHelper;

  // A helper serving `world`, resumed at kInputEpoch.
  Helper start(const Json& world, bool resume = true) {
    auto helper =
        test_support::start_fake_helper(scratch_.path(), world, {.screen_recording = true, .accessibility = true});
    helper.wait = kInputWait;
    helper.epoch = kInputEpoch;
    if (resume) {
      EXPECT_EQ(helper.control_ask("control.sync", {{"paused", false}}).at("ok"), true);
    }
    return helper;
  }

  // The record's lines so far.
  std::vector<Json> recorded() const {
    std::ifstream in(record_);
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  test_support::ScratchDir scratch_;
  std::filesystem::path record_ = scratch_ / "input.jsonl";
};

TEST_F(HelperInput, RefusesEachInputActWithItsTextAndPostsNothing) {
  struct Case {
    const char* name;
    Json world_changes;
    std::string request;
    Json payload;
    std::uint64_t epoch;
    const char* error;
  };
  const Json click = {{"type", "click"}, {"x", 300}, {"y", 200}, {"right", false}};
  const Json typing = {{"type", "type"}, {"text", "not for the log"}};
  const Json background = {{"windowSystem", {{"foreground", 77}}}};
  const Case cases[] = {
      {"another epoch", {}, "input.act", input_payload(click), kInputEpoch + 1, kInputPaused},
      {"a bad target before a bad name", {}, "input.teleport", input_payload(click, {{"pid", 0}}), kInputEpoch,
       "Computer input has an invalid process identity"},
      {"another input name", {}, "input.teleport", input_payload(click), kInputEpoch,
       "Computer input has no supported action"},
      {"no action object", {}, "input.act", input_payload(), kInputEpoch, "Computer input has no supported action"},
      {"a click outside the window", {}, "input.act",
       input_payload({{"type", "click"}, {"x", 740}, {"y", 200}, {"right", false}}), kInputEpoch,
       "Choose a position inside the selected application's active window"},
      {"the window moved", {}, "input.act",
       input_payload(click, {{"bounds", {{"x", 101}, {"y", 50}, {"width", 640}, {"height", 480}}}}), kInputEpoch,
       "The observed app or window changed; input was cancelled"},
      {"another launch of the process", {}, "input.act", input_payload(click, {{"launch", 1766000000.251}}),
       kInputEpoch, "The observed app or window changed; input was cancelled"},
      {"a locked screen", {{"windowSystem", {{"session", "locked"}}}}, "input.act", input_payload(click), kInputEpoch,
       "Computer access requires your unlocked, active desktop session"},
      {"strict focus in the background", background, "input.act", input_payload(click, {{"strictFocus", true}}),
       kInputEpoch, "The observed app or window changed; input was cancelled"},
      {"posting not allowed", {{"postAllowed", false}}, "input.act", input_payload(click), kInputEpoch,
       "Orvella Computer Use needs permission to send input. Enable it in System Settings > Privacy & Security > "
       "Accessibility, then retry."},
      {"typing into a password field", Json::parse(R"({"windowSystem":{"foreground":77},
         "focus":[{"pid":812,"window":{"x":100,"y":50,"width":640,"height":480},
                   "field":{"role":"AXSecureTextField"}}]})"),
       "input.act", input_payload(typing), kInputEpoch, "Secure accessibility content is not available"},
      {"typing into a field of another window", Json::parse(R"({"windowSystem":{"foreground":77},
         "focus":[{"pid":812,"window":{"x":100,"y":50,"width":600,"height":480},"field":{"role":"AXTextField"}}]})"),
       "input.act", input_payload(typing), kInputEpoch, "The input field belongs to a different window"},
      {"strict typing into a disabled field",
       Json::parse(R"({"focus":[{"pid":812,"window":{"x":100,"y":50,"width":640,"height":480},
                                 "field":{"role":"AXTextField","enabled":false}}]})"),
       "input.act", input_payload(typing, {{"strictFocus", true}}), kInputEpoch,
       "Focus a supported editable text field before typing from a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_);
    auto helper = start(input_world(record_, c.world_changes));
    const auto answer = helper.ask(c.request, c.payload, c.epoch);
    EXPECT_EQ(answer.value("ok", true), false);
    EXPECT_EQ(answer.value("error", ""), c.error);
    EXPECT_TRUE(recorded().empty());
  }
}

TEST_F(HelperInput, PostsTypedTextInChunksAndKeysWithTheirModifiers) {
  // 19 letters, then a character outside the Basic Multilingual Plane across
  // the 20-unit boundary, then 25 more letters.
  const std::string letters(19, 'x');
  const std::string rest(25, 'y');
  struct Case {
    const char* name;
    Json action;
    std::vector<Json> steps;  // the "events" of each recorded step
  };
  const Case cases[] = {
      {"45 letters in steps of 20, 20 and 5",
       {{"type", "type"}, {"text", std::string(45, 'a')}},
       {Json::array({{{"kind", "unicode"}, {"text", std::string(20, 'a')}}}),
        Json::array({{{"kind", "unicode"}, {"text", std::string(20, 'a')}}}),
        Json::array({{{"kind", "unicode"}, {"text", std::string(5, 'a')}}})}},
      {"a surrogate pair is never split",
       {{"type", "type"}, {"text", letters + "\xF0\x9F\x98\x80" + rest}},
       {Json::array({{{"kind", "unicode"}, {"text", letters}}}),
        Json::array({{{"kind", "unicode"}, {"text", "\xF0\x9F\x98\x80" + std::string(18, 'y')}}}),
        Json::array({{{"kind", "unicode"}, {"text", std::string(7, 'y')}}})}},
      {"a key with Shift and Control",
       {{"type", "key"}, {"key", "Tab"}, {"modifiers", {"Shift", "Control"}}},
       {Json::array({{{"kind", "key"}, {"code", 48}, {"flags", 0x20000 | 0x40000}}})}},
      {"a scroll",
       {{"type", "scroll"}, {"x", 400}, {"y", 300}, {"dx", 10}, {"dy", -40}},
       {Json::array({{{"kind", "scroll"}, {"x", 400.0}, {"y", 300.0}, {"dx", 10}, {"dy", -40}}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_);
    auto helper = start(input_world(record_));
    const auto answer = helper.ask("input.act", input_payload(c.action));
    EXPECT_EQ(answer.value("result", Json()), Json({{"status", "posted"}})) << answer.dump();
    const auto lines = recorded();
    ASSERT_EQ(lines.size(), c.steps.size());
    for (std::size_t at = 0; at < lines.size(); ++at) {
      EXPECT_EQ(lines[at].at("type"), "step");
      EXPECT_EQ(lines[at].at("pid"), kInputPid);
      EXPECT_EQ(lines[at].at("window"), kInputWindow);
      EXPECT_EQ(lines[at].at("activate"), false);
      EXPECT_EQ(lines[at].at("events"), c.steps[at]);
    }
  }
}

TEST_F(HelperInput, AnswersMarkersWithAnEmptyObjectOrTheirRefusal) {
  struct Case {
    const char* name;
    Json payload;
    std::uint64_t epoch;
    Json expected;  // the reply without its id
  };
  const Json inside = {{"x", 105}, {"y", 55}};
  Json windowless = input_payload();
  windowless.erase("windowId");
  windowless.erase("bounds");
  const auto with_point = [](Json payload, Json point) {
    payload["point"] = std::move(point);
    return payload;
  };
  const Case cases[] = {
      {"inside the window", with_point(input_payload(), inside), kInputEpoch, {{"ok", true}, {"result", Json::object()}}},
      {"on the right edge", with_point(input_payload(), {{"x", 740}, {"y", 55}}), kInputEpoch,
       {{"ok", true}, {"result", Json::object()}}},
      {"no point", input_payload(), kInputEpoch, {{"ok", false}, {"error", "The action marker has no position"}}},
      {"a point as a list", with_point(input_payload(), Json::array({1, 2})), kInputEpoch,
       {{"ok", false}, {"error", "The action marker has no position"}}},
      {"a textual coordinate", with_point(input_payload(), {{"x", "105"}, {"y", 55}}), kInputEpoch,
       {{"ok", false}, {"error", "Computer input has an invalid number"}}},
      {"another epoch", with_point(input_payload(), inside), kInputEpoch + 1, {{"ok", false}, {"error", kInputPaused}}},
      {"a windowless target with a window on screen", with_point(windowless, inside), kInputEpoch,
       {{"ok", false}, {"error", "The observed app or window changed; input was cancelled"}}},
  };
  auto helper = start(input_world(record_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = helper.ask("input.marker", c.payload, c.epoch);
    answer.erase("id");
    EXPECT_EQ(answer, c.expected);
  }
  EXPECT_TRUE(recorded().empty());
}

// Each posted step takes a second of the scripted desktop's clock: the sixth
// chunk of a long text finds the 5-second deadline passed.
TEST_F(HelperInput, StopsAnActionAtItsFiveSecondDeadline) {
  auto helper = start(input_world(record_, {{"stepSeconds", 1.0}}));
  const auto answer = helper.ask("input.act", input_payload({{"type", "type"}, {"text", std::string(200, 'z')}}));
  EXPECT_EQ(answer.value("error", ""), "Computer input timed out; inspect before continuing");
  EXPECT_EQ(recorded().size(), 5u);
  // The deadline belongs to the action: the next one runs.
  const auto next = helper.ask("input.act", input_payload({{"type", "key"}, {"key", "Enter"}, {"modifiers", Json::array()}}));
  EXPECT_EQ(next.value("result", Json()), Json({{"status", "posted"}}));
}

// A pause while a drag holds the left button lets go of it at once, at the
// last held point, once; the drag's reply fails and posts nothing more.
TEST_F(HelperInput, APauseDuringADragReleasesTheButtonAtTheLastHeldPoint) {
  auto helper = start(input_world(record_, {{"windowSystem", {{"foreground", 77}}}}));
  const auto id = helper.send(
      "input.act", input_payload({{"type", "drag"}, {"fromX", 200}, {"fromY", 100}, {"toX", 600}, {"toY", 400},
                                  {"durationMs", 2000}}));
  (void)waits::until([&] { return recorded().size() >= 8; });
  ASSERT_GE(recorded().size(), 8u);
  EXPECT_EQ(helper.control_ask("control.sync", {{"paused", true}}, kInputEpoch).at("ok"), true);
  const auto answer = helper.reply();
  EXPECT_EQ(answer.at("id"), id);
  EXPECT_EQ(answer.at("ok"), false);
  // Stopped at its next step check, or at the commit of a step under way.
  const auto error = answer.value("error", "");
  EXPECT_TRUE(error == kInputPaused || error == "Computer Use changed before input was delivered.") << error;

  const auto lines = recorded();
  std::vector<Json> steps, releases;
  for (const auto& line : lines) {
    if (line.at("type") == "step") steps.push_back(line);
    if (line.at("type") == "release") releases.push_back(line);
  }
  ASSERT_EQ(releases.size(), 1u);
  ASSERT_LT(steps.size(), 126u);  // a press and fewer than the 125 moves
  EXPECT_EQ(lines.back().at("type"), "release");
  EXPECT_EQ(steps.front().at("events").at(0).at("kind"), "down");
  const auto& last = steps.back().at("events").at(0);
  EXPECT_EQ(last.at("kind"), "move");
  EXPECT_EQ(last.at("held"), true);
  EXPECT_EQ(releases[0].at("x"), last.at("x"));
  EXPECT_EQ(releases[0].at("y"), last.at("y"));
  // The window of a background application had the focus around each step.
  for (const auto& step : steps) EXPECT_EQ(step.at("activate"), true);
}

TEST_F(HelperInput, ABadWorldFileIsRefusedLikeABadInfoPlist) {
  const Json worlds[] = {
      {{"windowSystem", {{"session", "asleep"}}}},
      {{"unknown", 1}},
      {{"record", "relative/input.jsonl"}},
      {{"stepSeconds", -1}},
  };
  for (const auto& world : worlds) {
    SCOPED_TRACE(world.dump());
    auto helper = start(world, false);
    const auto status = helper.child.wait_for(kInputWait);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 2);
  }
}

}  // namespace
