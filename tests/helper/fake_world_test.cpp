// The scripted desktop of a fake helper: its strict reading, the focus trees
// it builds, and the record file of the recording poster.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "helper/desktop/fake_world.hpp"
#include "helper/input/input_recording.hpp"
#include "helper/actions/input_target.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace helper = computer_use_helper;
using helper::input_plan::ComputerInputEvent;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Reading is strict and all or nothing: one bad member refuses the whole text. A mistyped script
// then fails at the start and doesn't run as a different desktop.
TEST(FakeWorld, RefusesWhatItDoesNotKnowAndReadsWhatItDoes) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Two accepted texts name the optional members and "{}" names none, so the refusals come from
  // the one thing wrong in each. An ordinary JSON read would let the duplicate member through with
  // one of its values; here it is refused.
  const Case cases[] = {
      {"the empty object", "{}", true},
      {"every member", R"({"windowSystem":{"foreground":5},"focus":[{"pid":5,"window":{"x":0,"y":0,"width":90,"height":70},
        "field":{"role":"AXTextArea","subrole":"AXSearchField","enabled":false,"focused":true,"settable":false,"protected":false}}],
        "record":"/tmp/x.jsonl","stepSeconds":0.5,"postAllowed":false})", true},
      {"not JSON", "{", false},
      {"a list", "[]", false},
      {"an unknown member", R"({"windows":[]})", false},
      {"a duplicate member", R"({"postAllowed":true,"postAllowed":false})", false},
      {"a bad window-system world", R"({"windowSystem":{"session":"asleep"}})", false},
      {"a relative record", R"({"record":"input.jsonl"})", false},
      {"a negative step", R"({"stepSeconds":-0.5})", false},
      {"a textual postAllowed", R"({"postAllowed":"yes"})", false},
      {"a focus entry without a window", R"({"focus":[{"pid":5}]})", false},
      {"a focus pid of 0", R"({"focus":[{"pid":0,"window":{"x":0,"y":0,"width":90,"height":70}}]})", false},
      {"a field without a role", R"({"focus":[{"pid":5,"window":{"x":0,"y":0,"width":90,"height":70},"field":{}}]})", false},
      {"an unknown field member", R"({"focus":[{"pid":5,"window":{"x":0,"y":0,"width":90,"height":70},"field":{"role":"AXTextField","value":"x"}}]})", false},
      {"a whole capture world", R"({"capture":{"windows":[{"id":42,"pid":5,"bundle":"org.example.A","width":640,
        "height":480,"scale":2,"onScreen":false,"listed":true,"hidden":true,"terminated":false}],
        "contentError":-3815,"startError":-3802,"stopAfter":{"frames":3,"code":-3817}}})", true},
      {"a capture window without a bundle", R"({"capture":{"windows":[{"id":42,"pid":5}]}})", false},
      {"a capture window number of 0", R"({"capture":{"windows":[{"id":0,"pid":5,"bundle":"a"}]}})", false},
      {"a capture window of no width", R"({"capture":{"windows":[{"id":1,"pid":5,"bundle":"a","width":0}]}})", false},
      {"an unknown capture member", R"({"capture":{"frames":[]}})", false},
      {"a fractional error code", R"({"capture":{"startError":-3802.5}})", false},
      {"a stop without its code", R"({"capture":{"stopAfter":{"frames":3}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares acceptance alone, so the wording of the errors can change without touching this
    // table.
    EXPECT_EQ(helper::fake_world::parse_fake_world(c.text).has_value(), c.accepted);
  }
}

// The tree a focus entry builds is what the focus read accepts: an editable
// field in the window of that frame.
TEST(FakeWorld, ReadsTheCaptureWorldIntoTheFakeCaptureFacility) {
  // Leaves out the window's size, so the 640 by 480 found below are the defaults of the reading.
  const auto world = helper::fake_world::parse_fake_world(
      R"({"capture":{"windows":[{"id":42,"pid":5,"bundle":"org.example.A","hidden":true}],"startError":-3802}})");
  ASSERT_TRUE(world) << world.error();
  const auto facilities = helper::fake_world::fake_facilities({}, *world);
  ASSERT_TRUE(facilities) << facilities.error();
  auto& capture = *facilities->capture;
  // Windows are looked up by number and processes by pid: 42 leads to the application here, while
  // 5 is what hidden() and terminated() are asked about.
  EXPECT_EQ(capture.application(42), (helper::capture_source::CaptureApplication{5, "org.example.A"}));
  EXPECT_EQ(capture.application(43), std::nullopt);
  EXPECT_TRUE(capture.hidden(5));
  EXPECT_FALSE(capture.terminated(5));
  EXPECT_TRUE(capture.terminated(6)) << "a process the world does not know has ended";
  // get() throws if the facility gave an error instead of content, which would fail the test at
  // this line.
  const auto content = std::get<helper::capture_source::CaptureContent>(capture.content(42, 5));
  EXPECT_EQ(content.width, 640);
  EXPECT_EQ(content.height, 480);
  // The callbacks do nothing, since the start is scripted to fail and its error comes back as the
  // return value.
  const auto started = capture.start(
      42, {64, 48}, [](const helper::capture_source::CaptureSample&) {},
      [](const helper::capture_state::CaptureError&) {});
  // Checked before get(), which would throw on another alternative and hide what went wrong.
  ASSERT_TRUE(std::holds_alternative<helper::capture_state::CaptureError>(started));
  EXPECT_EQ(std::get<helper::capture_state::CaptureError>(started).code, -3802);
}

TEST(FakeWorld, BuildsAFocusTreeTheFocusReadAccepts) {
  // Both windows have the same frame and differ in the field alone, so the different results below
  // can't come from the bounds.
  const auto world = helper::fake_world::parse_fake_world(
      R"({"focus":[{"pid":5,"window":{"x":10,"y":20,"width":90,"height":70},"field":{"role":"AXTextField"}},
                   {"pid":6,"window":{"x":10,"y":20,"width":90,"height":70}}]})");
  ASSERT_TRUE(world) << world.error();
  const auto facilities = helper::fake_world::fake_facilities({}, *world);
  ASSERT_TRUE(facilities) << facilities.error();
  // The rectangle repeats the frame in the script, because the focus read looks for the window by
  // its frame.
  helper::input_target::ComputerInputTarget target{
      "a.desktop", 5, 1, 3, helper::input_action::ComputerInputRect{10, 20, 90, 70}, true};
  // The second argument says whether an editable field is needed. It is true for typing and false
  // where focus in the right window is enough.
  EXPECT_TRUE(helper::input_target::ComputerInputFocus::read(target, true, *facilities));
  // Without a field the window itself has the focus: not a place to type.
  target.pid = 6;
  const auto window_only = helper::input_target::ComputerInputFocus::read(target, true, *facilities);
  ASSERT_FALSE(window_only);
  EXPECT_EQ(window_only.error(), "Focus a supported editable text field before typing from a device");
  // The same window passes once no field is asked for, so the refusal above was about typing and
  // not about finding the window.
  EXPECT_TRUE(helper::input_target::ComputerInputFocus::read(target, false, *facilities));
}

TEST(FakeWorld, RecordsFocusChangesStepsAndReleasesAsLinesAndMovesTheClock) {
  test_support::ScratchDir scratch;
  const auto record = scratch / "input.jsonl";
  auto clock = std::make_shared<support::ManualClock>();
  // The clock is shared with the test and moved by hand, so steps of 250 ms take no real time and
  // can be measured exactly.
  auto input =
      helper::input_recording::RecordingInput::make({.allowed = true, .record = record, .clock = clock, .step = 250ms});
  ASSERT_TRUE(input) << input.error();
  const std::vector<ComputerInputEvent> click = {{ComputerInputEvent::Down{{1, 2}, true}},
                                                 {ComputerInputEvent::Up{{1, 2}, true}}};
  // The text is UTF-16 and the record is UTF-8. The four units, an h, an é and a surrogate pair
  // for the emoji, become 1 + 2 + 4 = 7 bytes in the expected line.
  const std::vector<ComputerInputEvent> typing = {{ComputerInputEvent::Unicode{u"h\u00e9\U0001F600"}},
                                                  {ComputerInputEvent::Key{48, 0x20000}}};
  const auto start = clock->now();
  // This step names window 9, so its line is put between a "focus" and a "focusBack" line. The
  // next step names no window, so it gets neither and records null.
  ASSERT_TRUE((*input)->post({5, 9u, std::nullopt, 3, true}, click));
  ASSERT_TRUE((*input)->post({5, std::nullopt, std::nullopt, 4, false}, typing));
  (*input)->release_left({7.5, 8});
  // Two posts at 250 ms make 500 ms; the release adds nothing.
  EXPECT_EQ(clock->now() - start, 500ms);

  // Read while the input object still exists, so the lines have to reach the file as they are made
  // and not when the object is destroyed.
  std::ifstream in(record);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  const std::vector<Json> expected = {
      {{"type", "focus"}, {"pid", 5}, {"window", 9}},
      {{"type", "step"}, {"pid", 5}, {"window", 9}, {"number", 3}, {"activate", true},
       {"events", {{{"kind", "down"}, {"x", 1.0}, {"y", 2.0}, {"right", true}},
                   {{"kind", "up"}, {"x", 1.0}, {"y", 2.0}, {"right", true}}}}},
      {{"type", "focusBack"}},
      {{"type", "step"}, {"pid", 5}, {"window", nullptr}, {"number", 4}, {"activate", false},
       {"events", {{{"kind", "unicode"}, {"text", "h\xC3\xA9\xF0\x9F\x98\x80"}},
                   {{"kind", "key"}, {"code", 48}, {"flags", 0x20000}}}}},
      {{"type", "release"}, {"x", 7.5}, {"y", 8.0}},
  };
  // The full comparison covers order and number of lines. JSON numbers compare by value, so 8 and
  // 8.0 are equal here.
  EXPECT_EQ(lines, expected);

  // A link where the record should be is not followed.
  std::filesystem::create_symlink(record, scratch / "link.jsonl");
  // The link points at the existing record, which following it would have opened for writing under
  // another name. Making the input has to fail instead.
  EXPECT_FALSE(helper::input_recording::RecordingInput::make(
      {.allowed = true, .record = scratch / "link.jsonl", .clock = nullptr, .step = 0ms}));
}

}  // namespace
