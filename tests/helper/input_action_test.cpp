// The "input.act" action parser: its refusals in order, the accepted forms,
// the check against the target window, the key table with its modifier
// flags, and the chunks of typed text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "helper/input/input_action.hpp"

namespace {

using computer_use_helper::input_action::ComputerInputAction;
using computer_use_helper::input_action::ComputerInputPoint;
using computer_use_helper::input_action::ComputerInputRect;
using Json = nlohmann::json;
namespace helper = computer_use_helper;

using Click = ComputerInputAction::Click;
using Move = ComputerInputAction::Move;
using Drag = ComputerInputAction::Drag;
using Type = ComputerInputAction::Type;
using Key = ComputerInputAction::Key;
using Scroll = ComputerInputAction::Scroll;

// These are std::string copies because refused() takes a std::string and the expected side of a
// case holds one. The tables below name a refusal through these constants and leave its wording to
// the first test.
const std::string kRequires(helper::input_action::kInputRequiresAction);
const std::string kNotSupported(helper::input_action::kInputNotSupported);
const std::string kParameters(helper::input_action::kInputUnsupportedParameters);
const std::string kNumber(helper::input_action::kInputInvalidNumber);
const std::string kButton(helper::input_action::kInputChooseButton);
const std::string kMotion(helper::input_action::kInputMotionDuration);
const std::string kText(helper::input_action::kInputTypeText);
const std::string kKey(helper::input_action::kInputKeyNotSupported);
const std::string kScroll(helper::input_action::kInputScrollDistance);
const std::string kOutside(helper::input_action::kInputOutsideWindow);
const std::string kNoWindow(helper::input_action::kInputNoWindow);

// The exact texts the main application shows.
TEST(InputActionParse, RefusalTextsAreTheSystemsOwn) {
  // Literals are compared here because the other tests use the constants on both sides, so a
  // changed wording would pass there unnoticed.
  EXPECT_EQ(kRequires, "Computer input requires an action");
  EXPECT_EQ(kNotSupported, "This Computer Use action is not supported");
  EXPECT_EQ(kParameters, "Computer input has unsupported parameters");
  EXPECT_EQ(kNumber, "Computer input has an invalid number");
  EXPECT_EQ(kButton, "Choose a mouse button");
  EXPECT_EQ(kMotion, "Pointer motion must last between 100 and 2000 milliseconds");
  EXPECT_EQ(kText, "Type between 1 and 4000 characters without control codes");
  EXPECT_EQ(kKey, "This key or modifier is not supported");
  EXPECT_EQ(kScroll, "Scroll distance must be at most 2000 points");
  EXPECT_EQ(kOutside, "Choose a position inside the selected application's active window");
  EXPECT_EQ(kNoWindow, "The selected application has no available window");
}

// One object to parse together with what parse must answer. The expected side holds either the
// action, compared as a whole, or the refusal text.
struct ParseCase {
  // Printed with a failure, since all rows of a table run inside one test and the line number
  // alone does not tell which row broke.
  const char* name;
  Json object;
  support::Result<ComputerInputAction> expected;
};

// Takes the variant by value so that a bare Click, Move or Key converts to it at the call. It
// builds the action without parsing or validating, so a test can hold an action that the parser
// refuses, such as a Move of 50 ms.
ComputerInputAction parse_act(ComputerInputAction::Variant value) { return {std::move(value)}; }
// std::unexpected deduces std::unexpected<std::string> here, which converts to or compares with a
// Result of any value type. That lets one helper serve parsed actions, plain numbers, requests and
// statuses alike.
std::unexpected<std::string> refused(const std::string& text) { return std::unexpected(text); }

// N is deduced from the array, so a table can grow without a count to keep in step.
template <std::size_t N>
void run_parse_cases(const ParseCase (&cases)[N]) {
  for (const auto& c : cases) {
    const auto parsed = ComputerInputAction::parse(c.object);
    // This asks whether a value is expected at all, not what the value is. A refusal row takes the
    // else branch.
    if (c.expected) {
      // The ASSERT must come before the dereference below: on failure it returns from this helper,
      // so *parsed is reached only when a value exists. The later rows of the table are then not
      // run. The streamed error() is evaluated only on failure, when there is an error to read.
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.name;
    } else {
      // Same order as above: error() may be read only once it is known that no value is held.
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), c.expected.error()) << c.name;
    }
  }
}

// The order pinned here is: a string "type" in an object, then a known kind, then the set of keys,
// then the field values. For example {"type": "click", "button": 1} also lacks x, y and right, yet
// the answer is the refusal for unsupported parameters and not the one for the mouse button.
TEST(InputActionParse, EnvelopeTypeAndKeysAreCheckedBeforeFields) {
  // nlohmann::json turns a brace list into an object when each element is a pair that starts with
  // a string, so {{"type", "tap"}} is an object with one key. Json() is null.
  const ParseCase cases[] = {
      {"empty object", Json::object(), refused(kRequires)},
      {"not an object", Json::array({1, 2}), refused(kRequires)},
      {"null", Json(), refused(kRequires)},
      {"no type", {{"x", 1}}, refused(kRequires)},
      {"type not a string", {{"type", 5}}, refused(kRequires)},
      {"unknown type", {{"type", "tap"}}, refused(kNotSupported)},
      {"type is case-sensitive", {{"type", "Click"}}, refused(kNotSupported)},
      {"a kind from the main application only", {{"type", "open"}}, refused(kNotSupported)},
      {"extra key with valid fields",
       {{"type", "click"}, {"x", 1}, {"y", 2}, {"right", false}, {"button", "left"}},
       refused(kParameters)},
      {"extra key before bad fields", {{"type", "click"}, {"button", 1}}, refused(kParameters)},
      {"another kind's key", {{"type", "click"}, {"x", 1}, {"y", 2}, {"right", false}, {"durationMs", 200}},
       refused(kParameters)},
      {"type with a key", {{"type", "type"}, {"text", "hi"}, {"key", "a"}}, refused(kParameters)},
  };
  run_parse_cases(cases);
}

// Rows with two faults fix the order in which fields are read: a click reads right before its
// point, a move and a drag read their points before the duration, and a scroll reads both
// distances, then checks their range, then reads its point. Swapping two reads changes which
// refusal comes out.
TEST(InputActionParse, PointerKinds) {
  // Finite but far outside any screen. The parser asks only for a finite number; whether the point
  // lies in the window is left to validate, which knows the bounds.
  const double big = 1e300;
  // A missing or null durationMs gives a move 200 ms, and a missing one gives a drag 500 ms. A
  // value of the wrong JSON type is an invalid number, while a number that is fractional or
  // outside 100 to 2000 is a motion refusal: 1500.0 passes as 1500, 150.5 does not. Scroll
  // distances follow the same split, so dx 2000.5 alone is out of range, but with dy missing the
  // answer is an invalid number, because both are read first.
  const ParseCase cases[] = {
      {"left click", {{"type", "click"}, {"x", 10.5}, {"y", 20}, {"right", false}}, parse_act(Click{{10.5, 20}, false})},
      {"right click", {{"type", "click"}, {"x", -3}, {"y", 4}, {"right", true}}, parse_act(Click{{-3, 4}, true})},
      {"right checked before x", {{"type", "click"}, {"y", 4}}, refused(kButton)},
      {"right not a Boolean", {{"type", "click"}, {"x", 1}, {"y", 4}, {"right", 1}}, refused(kButton)},
      {"right null", {{"type", "click"}, {"x", 1}, {"y", 4}, {"right", nullptr}}, refused(kButton)},
      {"click x missing", {{"type", "click"}, {"y", 4}, {"right", true}}, refused(kNumber)},
      {"click x a string", {{"type", "click"}, {"x", "1"}, {"y", 4}, {"right", true}}, refused(kNumber)},
      {"click y a Boolean", {{"type", "click"}, {"x", 1}, {"y", true}, {"right", true}}, refused(kNumber)},
      {"click x null", {{"type", "click"}, {"x", nullptr}, {"y", 4}, {"right", true}}, refused(kNumber)},
      {"click x infinite",
       {{"type", "click"}, {"x", std::numeric_limits<double>::infinity()}, {"y", 4}, {"right", true}},
       refused(kNumber)},
      {"click x not a number",
       {{"type", "click"}, {"x", std::numeric_limits<double>::quiet_NaN()}, {"y", 4}, {"right", true}},
       refused(kNumber)},
      {"click far away but finite", {{"type", "click"}, {"x", big}, {"y", 4}, {"right", true}},
       parse_act(Click{{big, 4}, true})},
      {"move default duration", {{"type", "move"}, {"x", 1}, {"y", 2}}, parse_act(Move{{1, 2}, 200})},
      {"move null duration", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", nullptr}}, parse_act(Move{{1, 2}, 200})},
      {"move 100 ms", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", 100}}, parse_act(Move{{1, 2}, 100})},
      {"move 2000 ms", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", 2000}}, parse_act(Move{{1, 2}, 2000})},
      {"move 1500.0 ms is whole", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", 1500.0}},
       parse_act(Move{{1, 2}, 1500})},
      {"move 99 ms", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", 99}}, refused(kMotion)},
      {"move 2001 ms", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", 2001}}, refused(kMotion)},
      {"move 150.5 ms", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", 150.5}}, refused(kMotion)},
      {"move negative ms", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", -200}}, refused(kMotion)},
      {"move duration a string", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", "200"}}, refused(kNumber)},
      {"move duration a Boolean", {{"type", "move"}, {"x", 1}, {"y", 2}, {"durationMs", true}}, refused(kNumber)},
      {"move point before duration", {{"type", "move"}, {"y", 2}, {"durationMs", 1}}, refused(kNumber)},
      {"drag default duration", {{"type", "drag"}, {"fromX", 1}, {"fromY", 2}, {"toX", 3}, {"toY", 4}},
       parse_act(Drag{{1, 2}, {3, 4}, 500})},
      {"drag 100 ms", {{"type", "drag"}, {"fromX", 1}, {"fromY", 2}, {"toX", 3}, {"toY", 4}, {"durationMs", 100}},
       parse_act(Drag{{1, 2}, {3, 4}, 100})},
      {"drag 2001 ms", {{"type", "drag"}, {"fromX", 1}, {"fromY", 2}, {"toX", 3}, {"toY", 4}, {"durationMs", 2001}},
       refused(kMotion)},
      {"drag end before duration", {{"type", "drag"}, {"fromX", 1}, {"fromY", 2}, {"toX", 3}, {"durationMs", 1}},
       refused(kNumber)},
      {"scroll", {{"type", "scroll"}, {"x", 5}, {"y", 6}, {"dx", 10}, {"dy", -40}}, parse_act(Scroll{{5, 6}, 10, -40})},
      {"scroll at the limits", {{"type", "scroll"}, {"x", 5}, {"y", 6}, {"dx", 2000}, {"dy", -2000.0}},
       parse_act(Scroll{{5, 6}, 2000, -2000})},
      {"scroll a fraction", {{"type", "scroll"}, {"x", 5}, {"y", 6}, {"dx", 2000.5}, {"dy", 0}}, refused(kScroll)},
      {"scroll past the limit", {{"type", "scroll"}, {"x", 5}, {"y", 6}, {"dx", 0}, {"dy", -2001}}, refused(kScroll)},
      {"scroll a Boolean distance", {{"type", "scroll"}, {"x", 5}, {"y", 6}, {"dx", true}, {"dy", 0}},
       refused(kNumber)},
      {"both distances read before their range", {{"type", "scroll"}, {"x", 5}, {"y", 6}, {"dx", 2000.5}},
       refused(kNumber)},
      {"distances before the point", {{"type", "scroll"}, {"dx", 5000}, {"dy", 0}}, refused(kScroll)},
      {"scroll without a point", {{"type", "scroll"}, {"dx", 5}, {"dy", 0}}, refused(kNumber)},
  };
  run_parse_cases(cases);
}

// The length limit is 1 to 4000 UTF-16 units, not bytes or characters. Tab and line feed are the
// two control codes accepted here; carriage return, NUL, escape, delete and U+0085 are refused, as
// is text that is not valid UTF-8.
TEST(InputActionParse, TypedText) {
  // Four bytes and one character, but two units. After 3998 letters it makes 4000 units and
  // passes; after 3999 letters it makes 4001 and is refused, although that text has only 4000
  // characters.
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // A limit counted in bytes would refuse this text, which is exactly at the limit in units.
  std::string accented;  // 4000 times U+00E9, 8000 bytes
  for (int i = 0; i < 4000; ++i) accented += "\xC3\xA9";
  // The NUL row passes its length to std::string, since the constructor without a length would
  // stop at the NUL and leave "a", which is a valid text. U+0085 and U+00A0 are written as their
  // UTF-8 bytes, and the last row ends in a lead byte without its continuation.
  const ParseCase cases[] = {
      {"plain", {{"type", "type"}, {"text", "hello"}}, parse_act(Type{"hello"})},
      {"tab and line feed", {{"type", "type"}, {"text", "a\tb\nc"}}, parse_act(Type{"a\tb\nc"})},
      {"4000 units", {{"type", "type"}, {"text", std::string(4000, 'x')}}, parse_act(Type{std::string(4000, 'x')})},
      {"4000 units with an astral character", {{"type", "type"}, {"text", std::string(3998, 'x') + astral}},
       parse_act(Type{std::string(3998, 'x') + astral})},
      {"4000 two-byte characters", {{"type", "type"}, {"text", accented}}, parse_act(Type{accented})},
      {"4001 units", {{"type", "type"}, {"text", std::string(4001, 'x')}}, refused(kText)},
      {"an astral character counts two", {{"type", "type"}, {"text", std::string(3999, 'x') + astral}},
       refused(kText)},
      {"empty", {{"type", "type"}, {"text", ""}}, refused(kText)},
      {"missing", {{"type", "type"}}, refused(kText)},
      {"not a string", {{"type", "type"}, {"text", 5}}, refused(kText)},
      {"carriage return", {{"type", "type"}, {"text", "a\r\nb"}}, refused(kText)},
      {"NUL", {{"type", "type"}, {"text", std::string("a\0b", 3)}}, refused(kText)},
      {"escape", {{"type", "type"}, {"text", "a\x1B"}}, refused(kText)},
      {"delete", {{"type", "type"}, {"text", "a\x7F"}}, refused(kText)},
      {"a C1 control (U+0085)", {{"type", "type"}, {"text", "a\xC2\x85"}}, refused(kText)},
      {"just past the C1 controls (U+00A0)", {{"type", "type"}, {"text", "a\xC2\xA0"}}, parse_act(Type{"a\xC2\xA0"})},
      {"broken UTF-8", {{"type", "type"}, {"text", "a\xC3"}}, refused(kText)},
  };
  run_parse_cases(cases);
}

// A parsed key holds its key code and one word of modifier flags. Names must match exactly,
// including case, and modifiers must be present as an array even when it is empty; null is refused
// here, unlike a null durationMs.
TEST(InputActionParse, KeysAndModifiers) {
  // Flags are combined bit by bit: 0x20000, 0x40000, 0x80000 and 0x100000 together give 0x1E0000,
  // and Shift given twice stays 0x20000 where adding would give 0x40000. The array may hold at
  // most four entries, counted before repeats are merged, so four different modifiers plus a
  // second Shift are refused. Code 0 belongs to the letter "a", so zero must not be taken for "no
  // key".
  const ParseCase cases[] = {
      {"letter", {{"type", "key"}, {"key", "a"}, {"modifiers", Json::array()}}, parse_act(Key{0, 0})},
      {"named key with Shift", {{"type", "key"}, {"key", "Enter"}, {"modifiers", {"Shift"}}}, parse_act(Key{36, 0x20000})},
      {"a repeated modifier counts once", {{"type", "key"}, {"key", "z"}, {"modifiers", {"Shift", "Shift"}}},
       parse_act(Key{6, 0x20000})},
      {"four modifiers", {{"type", "key"}, {"key", "9"}, {"modifiers", {"Meta", "Alt", "Control", "Shift"}}},
       parse_act(Key{25, 0x1E0000})},
      {"five modifiers", {{"type", "key"}, {"key", "9"}, {"modifiers", {"Meta", "Alt", "Control", "Shift", "Shift"}}},
       refused(kKey)},
      {"modifiers missing", {{"type", "key"}, {"key", "a"}}, refused(kKey)},
      {"modifiers null", {{"type", "key"}, {"key", "a"}, {"modifiers", nullptr}}, refused(kKey)},
      {"modifiers a string", {{"type", "key"}, {"key", "a"}, {"modifiers", "Shift"}}, refused(kKey)},
      {"a modifier not a string", {{"type", "key"}, {"key", "a"}, {"modifiers", {"Shift", 1}}}, refused(kKey)},
      {"modifier names are exact", {{"type", "key"}, {"key", "a"}, {"modifiers", {"shift"}}}, refused(kKey)},
      {"an unknown modifier", {{"type", "key"}, {"key", "a"}, {"modifiers", {"Command"}}}, refused(kKey)},
      {"upper-case letter", {{"type", "key"}, {"key", "A"}, {"modifiers", Json::array()}}, refused(kKey)},
      {"lower-case name", {{"type", "key"}, {"key", "enter"}, {"modifiers", Json::array()}}, refused(kKey)},
      {"function key", {{"type", "key"}, {"key", "F1"}, {"modifiers", Json::array()}}, refused(kKey)},
      {"key missing", {{"type", "key"}, {"modifiers", Json::array()}}, refused(kKey)},
      {"key a number", {{"type", "key"}, {"key", 36}, {"modifiers", Json::array()}}, refused(kKey)},
  };
  run_parse_cases(cases);
}

// Booleans are listed because a loose conversion would read true as 1; numeric strings are
// likewise refused and not converted.
TEST(InputActionParse, InputNumberTakesOnlyFiniteJsonNumbers) {
  struct Case {
    Json value;
    // Empty means that the value must be refused as an invalid number.
    std::optional<double> number;
  };
  // The largest unsigned 64-bit value must not pass through a signed integer, where it would
  // become -1. As a double it rounds to 2 to the power 64, and the expected literal rounds the
  // same way, so the two compare equal.
  const Case cases[] = {
      {Json(3), 3.0},
      {Json(-7), -7.0},
      {Json(2.25), 2.25},
      {Json(18446744073709551615ull), 18446744073709551615.0},
      {Json(true), std::nullopt},
      {Json(false), std::nullopt},
      {Json("3"), std::nullopt},
      {Json(), std::nullopt},
      {Json::array({3}), std::nullopt},
      {Json(-std::numeric_limits<double>::infinity()), std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is wrapped in an object under "v" because input_number takes an object and a key,
    // not a bare value.
    const auto read = helper::input_action::input_number(Json{{"v", c.value}}, "v");
    if (c.number) {
      // A Result equals a plain number only when it holds a value, so a refusal fails this line
      // without an ASSERT before it.
      EXPECT_EQ(read, *c.number) << c.value.dump();
    } else {
      // dump() writes an infinite number as null, so a failure of the infinity row shows the same
      // text as the null row.
      EXPECT_EQ(read, refused(kNumber)) << c.value.dump();
    }
  }
  // An absent key and a container that is not an object both give the ordinary refusal; neither
  // may throw, as a plain at("v") of the JSON library would.
  EXPECT_EQ(helper::input_action::input_number(Json{{"w", 1}}, "v"), refused(kNumber));
  EXPECT_EQ(helper::input_action::input_number(Json::array(), "v"), refused(kNumber));
}

// The left and top edges belong to the window, the right and bottom edges do not: x may run from
// 100 up to but not including 500. Points are checked before durations, so a 50 ms move to a point
// outside is refused for its point.
TEST(InputActionValidate, PointsDurationsAndWindows) {
  const ComputerInputRect window{100, 50, 400, 300};  // right edge 500, bottom edge 350
  // Comparisons with NaN are false, so a check that looks for "left of" or "right of" would let it
  // through. The check has to ask whether the point is inside and refuse otherwise.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ComputerInputAction action;
    std::optional<ComputerInputRect> bounds;
    // Empty means that the action is accepted.
    std::optional<std::string> refusal;
  };
  // Without a window a click is refused as outside and typing as having no window, while a key is
  // accepted. The durations are checked here too, since these actions are built directly and did
  // not go through parse.
  const Case cases[] = {
      {"top-left corner is inside", parse_act(Click{{100, 50}, false}), window, std::nullopt},
      {"just before the bottom-right corner", parse_act(Click{{499.99, 349.99}, false}), window, std::nullopt},
      {"right edge is outside", parse_act(Click{{500, 60}, false}), window, kOutside},
      {"bottom edge is outside", parse_act(Scroll{{120, 350}, 0, 1}), window, kOutside},
      {"left of the window", parse_act(Click{{99.5, 60}, false}), window, kOutside},
      {"a point that is not a number", parse_act(Click{{nan, 60}, false}), window, kOutside},
      {"no window for a click", parse_act(Click{{120, 60}, false}), std::nullopt, kOutside},
      {"move inside", parse_act(Move{{120, 60}, 200}), window, std::nullopt},
      {"move outside before its duration", parse_act(Move{{10, 60}, 50}), window, kOutside},
      {"move too short", parse_act(Move{{120, 60}, 99}), window, kMotion},
      {"move too long", parse_act(Move{{120, 60}, 2001}), window, kMotion},
      {"drag inside", parse_act(Drag{{120, 60}, {499, 349}, 500}), window, std::nullopt},
      {"drag ending outside", parse_act(Drag{{120, 60}, {500, 60}, 500}), window, kOutside},
      {"drag starting outside", parse_act(Drag{{0, 0}, {120, 60}, 500}), window, kOutside},
      {"drag too long", parse_act(Drag{{120, 60}, {130, 70}, 2001}), window, kMotion},
      {"typing into a window", parse_act(Type{"x"}), window, std::nullopt},
      {"typing without a window", parse_act(Type{"x"}), std::nullopt, kNoWindow},
      {"a key without a window", parse_act(Key{36, 0}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto status = c.action.validate(c.bounds);
    if (c.refusal) {
      // Comparing the whole status covers both questions at once: an accepted action is not equal
      // to a refusal, whatever its text.
      EXPECT_EQ(status, refused(*c.refusal)) << c.name;
    } else {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error();
    }
  }
}

// Typing is the narrower of the two: a Type action is both keyboard and typing, a Key action is
// keyboard only.
TEST(InputActionValidate, KeyboardAndTypingKinds) {
  EXPECT_TRUE(parse_act(Type{"x"}).keyboard());
  EXPECT_TRUE(parse_act(Type{"x"}).typing());
  EXPECT_TRUE(parse_act(Key{36, 0}).keyboard());
  EXPECT_FALSE(parse_act(Key{36, 0}).typing());
  // The pointer actions are default-constructed because the answer depends on the kind held in the
  // variant, not on its fields.
  for (const auto& pointer : {parse_act(Click{}), parse_act(Move{}), parse_act(Drag{}), parse_act(Scroll{})}) {
    EXPECT_FALSE(pointer.keyboard());
    EXPECT_FALSE(pointer.typing());
  }
}

// Checks the key table in both directions, from name to code and from code back to the entry with
// its keysym.
TEST(InputKeyTable, NamesCodesAndKeysyms) {
  struct Row {
    const char* name;
    std::uint16_t code;
    std::uint32_t keysym;
  };
  // The codes follow no alphabetical or numerical order (a is 0, b is 11, 5 is 23 and 6 is 22), so
  // they must be looked up and cannot be computed from the character. For Space, letters and
  // digits the keysym is the ASCII value.
  const Row rows[] = {
      {"Enter", 36, 0xff0d},     {"Tab", 48, 0xff09},        {"Escape", 53, 0xff1b},   {"Backspace", 51, 0xff08},
      {"Delete", 117, 0xffff},   {"Home", 115, 0xff50},      {"End", 119, 0xff57},     {"PageUp", 116, 0xff55},
      {"PageDown", 121, 0xff56}, {"Space", 49, 0x20},        {"ArrowLeft", 123, 0xff51}, {"ArrowRight", 124, 0xff53},
      {"ArrowUp", 126, 0xff52},  {"ArrowDown", 125, 0xff54},
      {"a", 0, 'a'},  {"b", 11, 'b'}, {"c", 8, 'c'},  {"d", 2, 'd'},  {"e", 14, 'e'}, {"f", 3, 'f'},  {"g", 5, 'g'},
      {"h", 4, 'h'},  {"i", 34, 'i'}, {"j", 38, 'j'}, {"k", 40, 'k'}, {"l", 37, 'l'}, {"m", 46, 'm'}, {"n", 45, 'n'},
      {"o", 31, 'o'}, {"p", 35, 'p'}, {"q", 12, 'q'}, {"r", 15, 'r'}, {"s", 1, 's'},  {"t", 17, 't'}, {"u", 32, 'u'},
      {"v", 9, 'v'},  {"w", 13, 'w'}, {"x", 7, 'x'},  {"y", 16, 'y'}, {"z", 6, 'z'},
      {"0", 29, '0'}, {"1", 18, '1'}, {"2", 19, '2'}, {"3", 20, '3'}, {"4", 21, '4'},
      {"5", 23, '5'}, {"6", 22, '6'}, {"7", 26, '7'}, {"8", 28, '8'}, {"9", 25, '9'},
  };
  // The table is exactly these keys: nothing missing, nothing extra.
  EXPECT_EQ(helper::input_action::computer_input_keys().size(), std::size(rows));
  // Looking the entry up again by its code also catches two keys that share one code: the lookup
  // could return only one of them, and the name check would fail for the other.
  for (const auto& row : rows) {
    EXPECT_EQ(helper::input_action::computer_input_keycode(row.name), row.code) << row.name;
    const auto* key = helper::input_action::computer_input_key_for_code(row.code);
    // An ASSERT, because the two lines after it read through the pointer.
    ASSERT_NE(key, nullptr) << row.name;
    EXPECT_EQ(key->name, row.name);
    EXPECT_EQ(key->keysym, row.keysym) << row.name;
  }
  // Near misses of real names: another case, a leading space, a doubled letter, a synonym and the
  // empty string. The lookup must neither trim, fold case nor match a part of a name.
  for (const char* outside : {"A", "Z", "enter", "F1", "space", "", "Return", "Arrowleft", "aa", " a"})
    EXPECT_EQ(helper::input_action::computer_input_keycode(outside), std::nullopt) << outside;
  // Code 10 lies between two used codes, 9 for "v" and 11 for "b", but has no key, so the lookup
  // has to answer null and not the nearest entry.
  EXPECT_EQ(helper::input_action::computer_input_key_for_code(10), nullptr);
}

TEST(InputKeyTable, ModifierFlags) {
  struct Row {
    const char* name;
    std::uint64_t flag;
    std::uint32_t keysym;
  };
  // The order counts, because the loop compares the table by index. Each flag is a single bit of
  // its own, which is what lets the parser combine them without one hiding another.
  const Row rows[] = {
      {"Shift", 0x20000, 0xffe1},
      {"Control", 0x40000, 0xffe3},
      {"Alt", 0x80000, 0xffe9},
      {"Meta", 0x100000, 0xffeb},
  };
  const auto modifiers = helper::input_action::computer_input_modifiers();
  // Must hold before the loop indexes modifiers by the positions of rows.
  ASSERT_EQ(modifiers.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(modifiers[i].name, rows[i].name);
    EXPECT_EQ(modifiers[i].flag, rows[i].flag) << rows[i].name;
    EXPECT_EQ(modifiers[i].keysym, rows[i].keysym) << rows[i].name;
    // Each modifier alone sets exactly its own flag.
    const auto parsed =
        ComputerInputAction::parse({{"type", "key"}, {"key", "a"}, {"modifiers", {std::string(rows[i].name)}}});
    ASSERT_TRUE(parsed.has_value());
    // std::get throws if the parsed action is of another kind, so this line also checks that the
    // result is a Key.
    EXPECT_EQ(std::get<Key>(parsed->value).flags, rows[i].flag);
  }
}

// The name decides first which part of the payload is read: "input.marker" reads "point" and
// "input.act" reads "action". With another name the payload's action is not parsed, so the
// incomplete key action under "input.hover" gives the refusal for the name and not the one for the
// key.
TEST(InputRequest, MarkerOrActionByName) {
  const std::string kNoAction(helper::input_action::kInputNoSupportedAction);
  const std::string kNoPosition(helper::input_action::kInputMarkerNoPosition);
  // Fields that accompany the request in the payload. They show that the refusal of extra keys
  // applies inside the action object and not to the payload around it.
  const Json target = {{"bundleId", "org.example"}, {"pid", 42}, {"launch", 1.5}};
  // Adds one key to a copy of target, so the rows do not affect one another.
  const auto with = [&](const char* key, Json value) {
    Json payload = target;
    payload[key] = std::move(value);
    return payload;
  };
  struct Case {
    const char* name;
    std::string action;
    Json payload;
    support::Result<helper::input_action::ComputerInputRequest> expected;
  };
  // A point that is absent or not an object means no position, while a point object with a bad
  // member is an invalid number. An action that is absent or not an object is refused here; once
  // it is an object, the parser's own refusal comes through unchanged.
  const Case cases[] = {
      {"marker", "input.marker", with("point", {{"x", 12.5}, {"y", 40}}),
       helper::input_action::ComputerInputRequest{helper::input_action::ComputerInputMarkerRequest{{12.5, 40}}}},
      {"marker without a point", "input.marker", target, refused(kNoPosition)},
      {"marker point not an object", "input.marker", with("point", Json::array({1, 2})), refused(kNoPosition)},
      {"marker point with a bad number", "input.marker", with("point", {{"x", "1"}, {"y", 2}}), refused(kNumber)},
      {"action", "input.act", with("action", {{"type", "key"}, {"key", "Tab"}, {"modifiers", Json::array()}}),
       helper::input_action::ComputerInputRequest{parse_act(Key{48, 0})}},
      {"action refused by the parser", "input.act", with("action", {{"type", "key"}}), refused(kKey)},
      {"no action object", "input.act", target, refused(kNoAction)},
      {"action not an object", "input.act", with("action", "click"), refused(kNoAction)},
      {"another input name", "input.hover", with("action", {{"type", "key"}}), refused(kNoAction)},
      {"the names are exact", "input.Act", with("action", {{"type", "key"}}), refused(kNoAction)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(helper::input_action::computer_input_request(c.action, c.payload), c.expected) << c.name;
}

// Builds an expected chunk from one repeated unit, plain "x" unless another is given.
std::u16string units(std::size_t count, char16_t unit = u'x') { return std::u16string(count, unit); }

// Chunks hold at most 20 UTF-16 units and are filled as far as possible. A chunk is cut short only
// where the next unit would be the first half of a surrogate pair whose second half no longer
// fits.
TEST(InputChunks, PairsAreNeverSplit) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600
  // The same character as astral above, in UTF-16: one high and one low surrogate, so its size is
  // 2.
  const std::u16string pair = u"\U0001F600";
  // Repeats UTF-8 for the input side; repeat16 does the same in UTF-16 units for the expected
  // side.
  const auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const auto repeat16 = [](const std::u16string& piece, int times) {
    std::u16string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::u16string> chunks;
  };
  // 19 letters and a pair make 21 units, so the chunks are 19 and 2, while 18 and a pair fill 20
  // exactly. One letter and ten pairs give 1 + 18 = 19 units, and the tenth pair moves to the next
  // chunk. Only pairs are kept together: a combining mark may start a chunk. Broken UTF-8 is
  // replaced here, although the parser refuses it. The last literal is written in two parts
  // because "\xFFb" would be read as one longer hex escape.
  const Case cases[] = {
      {"empty text", "", {}},
      {"one character", "x", {u"x"}},
      {"20 characters", std::string(20, 'x'), {units(20)}},
      {"21 characters", std::string(21, 'x'), {units(20), units(1)}},
      {"45 characters", std::string(45, 'x'), {units(20), units(20), units(5)}},
      {"19 and a pair", std::string(19, 'x') + astral, {units(19), pair}},
      {"18 and a pair fill 20", std::string(18, 'x') + astral, {units(18) + pair}},
      {"ten pairs", repeat(astral, 10), {repeat16(pair, 10)}},
      {"eleven pairs", repeat(astral, 11), {repeat16(pair, 10), pair}},
      {"one then ten pairs", "x" + repeat(astral, 10), {u"x" + repeat16(pair, 9), pair}},
      {"two-byte UTF-8 is one unit", repeat("\xC3\xA9", 21), {units(20, u'\u00E9'), units(1, u'\u00E9')}},
      {"a combining mark may part from its letter", std::string(19, 'x') + "e\xCC\x81",
       {units(19) + u"e", u"\u0301"}},
      {"broken UTF-8 becomes U+FFFD", "a\xFF" "b", {u"a\uFFFDb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::input_action::computer_input_chunks(c.text), c.chunks) << c.name;
}

// Checks rules that hold for any text (size, whole pairs, nothing lost or reordered) and not a
// fixed list of chunks.
TEST(InputChunks, LongMixedTextKeepsEveryUnitInOrder) {
  std::string text;
  // Built piece by piece beside the UTF-8 text, so the expected units do not depend on the
  // conversion under test.
  std::u16string expected;
  for (int i = 0; i < 300; ++i) {
    // One, two and three units at shifting offsets, so pairs meet every chunk boundary.
    text += i % 3 == 0 ? "\xF0\x9F\x98\x80" : i % 3 == 1 ? "q" : "\xE4\xB8\xAD";
    expected += i % 3 == 0 ? u"\U0001F600" : i % 3 == 1 ? u"q" : u"\u4E2D";
  }
  std::u16string joined;
  for (const auto& chunk : helper::input_action::computer_input_chunks(text)) {
    // An ASSERT, because front() and back() below may not be called on an empty chunk.
    ASSERT_GE(chunk.size(), 1u);
    ASSERT_LE(chunk.size(), 20u);
    // A low surrogate in front would mean that the pair's first half was left in the chunk before;
    // the next line checks the same cut from the other side.
    EXPECT_FALSE(chunk.front() >= 0xDC00 && chunk.front() <= 0xDFFF) << "a chunk starts with a low surrogate";
    EXPECT_FALSE(chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) << "a chunk ends with a high surrogate";
    joined += chunk;
  }
  // Equal only if no unit was dropped, doubled or moved between chunks.
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(helper::input_action::computer_input_utf16_length(text), expected.size());
  // The length function reports broken UTF-8 by an empty result, whereas the chunks replace it
  // with U+FFFD.
  EXPECT_EQ(helper::input_action::computer_input_utf16_length("a\xC3"), std::nullopt);
}

}  // namespace
