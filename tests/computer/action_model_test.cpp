// The action the page asks Computer Use to carry out: the strict reader, the
// limits of `valid_action` at their boundaries (lengths in UTF-16 code units,
// action names in bytes) and the writer that forwards an action to the helper.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/computer/computer.hpp"

namespace {

using computer::ComputerAction;
using support::json::Json;
using support::json::OrderedJson;

// The default snapshot id of the builders below. It is a well-formed hyphenated UUID, so a case
// that varies another field cannot be refused because of its snapshot.
constexpr const char* kUuid = "0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// Repeats the bytes of the piece, so the count is in pieces and not in bytes: a three-byte
// character repeated 4000 times gives 12000 bytes but 4000 UTF-16 code units. Zero times gives an
// empty string.
std::string repeated_piece(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// What became of one action: the reader refused it, or `valid_action`
// answered (kPasses, or its refusal).
constexpr const char* kReader = "<refused by the reader>";
// The angle brackets keep the two sentinels apart from the refusal texts below, so a comparison of
// plain strings tells which of the three outcomes occurred.
constexpr const char* kPasses = "<passes>";

// Skips the reader, so a test can judge actions that JSON cannot carry, such as a NaN coordinate
// or text that is malformed UTF-8.
std::string action_verdict(const ComputerAction& action) {
  const auto valid = computer::valid_action(action);
  return valid ? kPasses : valid.error();
}

// Runs the reader and then the limits, and reports which of the two refused. An elementId of -1
// gives kReader because no action comes out of it, while a dx of -2147483648 becomes an action and
// gives the scroll message. The reader's own message is dropped here;
// ReaderErrorsNameTheMemberButNeverQuoteWhatWasSent looks at its wording.
std::string action_outcome(const Json& j) {
  const auto read = support::json::decode<ComputerAction>(j);
  return read ? action_verdict(*read) : kReader;
}

// Starting from text lets a case choose how a number is spelled, which matters because the reader
// tells 3 from 3.0 for integer fields.
Json action_json(const char* text) { return Json::parse(text); }

Json typed_action(std::string text) { return {{"type", "type"}, {"text", std::move(text)}}; }
// The snapshot comes last with a default so that most cases give the value alone. Element 0 is a
// valid id, not a mark for a missing one.
Json set_value_action(std::string value, std::string snapshot = kUuid) {
  return {{"type", "setValue"}, {"snapshotId", std::move(snapshot)}, {"elementId", 0}, {"value", std::move(value)}};
}
// Takes std::string and not a C string, so a name with a NUL inside reaches the check at its full
// length.
Json perform_action(std::string action, std::string snapshot = kUuid) {
  return {{"type", "perform"}, {"snapshotId", std::move(snapshot)}, {"elementId", 3}, {"action", std::move(action)}};
}
// Without modifiers this sends an empty array, not a missing member: the reader requires the field
// and refuses a key action that lacks it.
Json key_action(std::string name, std::vector<std::string> modifiers = {}) {
  return {{"type", "key"}, {"key", std::move(name)}, {"modifiers", std::move(modifiers)}};
}

// The refusal texts are compared whole, so rewording one in `valid_action` means changing it here
// too. This one answers for a bad snapshot as well as a bad action name, so each case that expects
// it spoils one of the two and keeps the other valid.
constexpr const char* kPerform = "Choose a control action from a fresh inspection";
// One text for three causes: a snapshot that is not a UUID, a value that is too long, and a value
// with a refused character.
constexpr const char* kSetValue = "Choose a fresh control and a value of at most 4000 characters";
// Shared by click, move and scroll; drag has its own text because it has two positions.
constexpr const char* kPosition = "Choose a finite position inside the app window";
constexpr const char* kDrag = "Choose finite drag positions inside the app window";
constexpr const char* kDuration = "Pointer motion must last between 100 and 2000 milliseconds";
constexpr const char* kType = "Type between 1 and 4000 characters without control codes";
// Covers an unknown key, an unknown modifier and a list of more than four modifiers.
constexpr const char* kKey = "This key or modifier is not supported";
constexpr const char* kScroll = "Scroll distance must be at most 2000 points";

// One row of a table: `expected` holds kPasses, kReader or the exact refusal text.
struct ActionCase {
  std::string label;
  Json action;
  std::string expected;
};

// Uses EXPECT and not ASSERT so that one failing row does not hide the rows after it. The label
// and the JSON are printed on failure, since the line number is the same for every row.
void run_action_cases(const std::vector<ActionCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(action_outcome(c.action), c.expected) << c.label << ": " << c.action.dump();
}

// Open and activate ignore additional members, while an additional member on click, drag or
// setValue is refused. Of the fields left out here, durationMs is the one that may be missing or
// null; modifiers must be present even when empty.
TEST(ComputerActionModel, TheReaderTakesTheTenTagsWithExactlyTheirFields) {
  // Some rows use the snapshot "x", which `valid_action` would refuse with another text. Getting
  // kReader for them shows that the reader stopped the action first.
  run_action_cases({
      {"open", action_json(R"({"type":"open"})"), kPasses},
      {"open with members of any name", action_json(R"({"type":"open","x":"left","durationMs":-1,"zoom":[1]})"), kPasses},
      {"activate with a member", action_json(R"({"type":"activate","bundleId":null})"), kPasses},
      {"click", action_json(R"({"type":"click","x":10,"y":20.5,"right":false})"), kPasses},
      {"click with one member more", action_json(R"({"type":"click","x":10,"y":20,"right":false,"count":2})"), kReader},
      {"click without right", action_json(R"({"type":"click","x":10,"y":20})"), kReader},
      {"click with right as text", action_json(R"({"type":"click","x":10,"y":20,"right":"true"})"), kReader},
      {"click with right null", action_json(R"({"type":"click","x":10,"y":20,"right":null})"), kReader},
      {"click with x as text", action_json(R"({"type":"click","x":"10","y":20,"right":true})"), kReader},
      {"click with x null", action_json(R"({"type":"click","x":null,"y":20,"right":true})"), kReader},
      {"move with x and no y", action_json(R"({"type":"move","x":10})"), kReader},
      {"move without durationMs", action_json(R"({"type":"move","x":10,"y":20})"), kPasses},
      {"move with durationMs null", action_json(R"({"type":"move","x":10,"y":20,"durationMs":null})"), kPasses},
      {"drag", action_json(R"({"type":"drag","fromX":100,"fromY":200,"toX":300,"toY":200,"durationMs":400})"), kPasses},
      {"drag without toY", action_json(R"({"type":"drag","fromX":100,"fromY":200,"toX":300})"), kReader},
      {"drag with x, a move's field", action_json(R"({"type":"drag","fromX":1,"fromY":2,"toX":3,"toY":4,"x":5})"), kReader},
      {"type", action_json(R"({"type":"type","text":"hello"})"), kPasses},
      {"type without text", action_json(R"({"type":"type"})"), kReader},
      {"key", action_json(R"({"type":"key","key":"Enter","modifiers":["Shift"]})"), kPasses},
      {"key without modifiers", action_json(R"({"type":"key","key":"Enter"})"), kReader},
      {"key with modifiers null", action_json(R"({"type":"key","key":"Enter","modifiers":null})"), kReader},
      {"key with one modifier as text", action_json(R"({"type":"key","key":"Enter","modifiers":"Shift"})"), kReader},
      {"key with a number as modifier", action_json(R"({"type":"key","key":"Enter","modifiers":[1]})"), kReader},
      {"scroll", action_json(R"({"type":"scroll","x":1,"y":2,"dx":0,"dy":-120})"), kPasses},
      {"perform", perform_action("AXPress"), kPasses},
      {"perform without elementId", action_json(R"({"type":"perform","snapshotId":"x","action":"AXPress"})"), kReader},
      {"setValue", set_value_action("hello"), kPasses},
      {"setValue with text, a type's field", action_json(R"({"type":"setValue","snapshotId":"x","elementId":0,"text":""})"),
       kReader},
      {"no type", action_json(R"({"x":1,"y":2,"right":true})"), kReader},
      {"type null", action_json(R"({"type":null})"), kReader},
      {"type a number", action_json(R"({"type":4})"), kReader},
      {"tag in another case", action_json(R"({"type":"Open"})"), kReader},
      {"tag in snake case", action_json(R"({"type":"set_value","snapshotId":"x","elementId":0,"value":""})"), kReader},
      {"empty tag", action_json(R"({"type":""})"), kReader},
      {"unknown tag", action_json(R"({"type":"doubleClick","x":1,"y":2})"), kReader},
      {"a string", action_json(R"("open")"), kReader},
      {"an array", action_json(R"(["open"])"), kReader},
      {"null", action_json("null"), kReader},
  });
}

// Integer fields take integers written as such and within the field's range; a fraction, an
// exponent or quotes make the reader refuse, even where the value is whole, as in 3.0 or 3e0.
// Coordinates take integers and floats alike.
TEST(ComputerActionModel, NumbersAreReadAsTheFieldsTypesAllow) {
  // The id is spliced in unquoted, so a row controls the exact JSON token; a row that wants text
  // brings its own quotes. The other fields are valid, which leaves elementId as the one possible
  // cause of a refusal.
  const auto element = [](const char* id) {
    return Json::parse(std::string(R"({"type":"perform","snapshotId":")") + kUuid +
                       R"(","action":"AXPress","elementId":)" + id + "}");
  };
  const auto move = [](const char* duration) {
    return Json::parse(std::string(R"({"type":"move","x":1,"y":2,"durationMs":)") + duration + "}");
  };
  // Here dy stays 0, so a refusal for distance can come from dx alone.
  const auto scroll = [](const char* dx) {
    return Json::parse(std::string(R"({"type":"scroll","x":1,"y":2,"dy":0,"dx":)") + dx + "}");
  };
  // The rows past 64-bit limits guard against narrowing before the range check. Cut to signed 64
  // bits, 18446744073709551615 would become -1, a distance that is within the limits, so the range
  // has to be tested on the unsigned value.
  run_action_cases({
      {"elementId 3", element("3"), kPasses},
      {"elementId 0", element("0"), kPasses},
      {"elementId at the largest unsigned 32-bit value", element("4294967295"), kPasses},
      {"elementId one above", element("4294967296"), kReader},
      {"elementId negative", element("-1"), kReader},
      {"elementId with a fraction", element("2.5"), kReader},
      {"elementId written as a float", element("3.0"), kReader},
      {"elementId with an exponent", element("3e0"), kReader},
      {"elementId as text", element(R"("3")"), kReader},
      {"durationMs written as a float", move("400.0"), kReader},
      {"durationMs negative", move("-1"), kReader},
      {"durationMs past 32 bits", move("4294967296"), kReader},
      {"durationMs as text", move(R"("400")"), kReader},
      {"dx 1.5", scroll("1.5"), kReader},
      {"dx past signed 32 bits", scroll("2147483648"), kReader},
      {"dx below signed 32 bits", scroll("-2147483649"), kReader},
      {"dx at the largest unsigned 64-bit value, -1 if cut to 64 signed bits", scroll("18446744073709551615"), kReader},
      {"elementId past signed 64 bits", element("9223372036854775808"), kReader},
      {"dx at the most negative signed 32-bit value reads, then is refused", scroll("-2147483648"), kScroll},
      {"x far out but finite", action_json(R"({"type":"click","x":1e308,"y":0,"right":false})"), kPasses},
      {"y negative with a fraction", action_json(R"({"type":"click","x":0,"y":-0.25,"right":true})"), kPasses},
  });
  const auto read = support::json::decode<ComputerAction>(action_json(R"({"type":"click","x":100,"y":2.5,"right":true})"));
  // Has to be an ASSERT: the next line dereferences the result, which holds no action if reading
  // failed.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (ComputerAction{ComputerAction::Click{100.0, 2.5, true}})) << "an integer is taken as its float";
}

// The limit of 4000 applies to UTF-16 code units, so neither bytes nor characters may be counted
// instead. The astral and three-byte rows are there to tell the three ways of counting apart.
TEST(ComputerActionModel, TextLengthsCountUtf16CodeUnits) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, four bytes and two UTF-16 code units
  const std::string han = "\xE4\xB8\xAD";         // U+4E2D, three bytes and one code unit
  const std::string e_acute = "\xC3\xA9";         // two bytes
  // 2000 astral characters are 8000 bytes and exactly 4000 units, so they pass; one more makes
  // 4002. 3999 letters and one astral character are 4000 characters but 4001 units, so they are
  // refused. For action names, "AX" and 63 two-byte characters make 2 + 126 = 128 bytes, the
  // longest accepted, and a 64th makes 130. Empty text is refused for type but accepted for
  // setValue, where it is a value like others.
  run_action_cases({
      {"type of 4000 units", typed_action(repeated_piece("a", 4000)), kPasses},
      {"type of 4001 units", typed_action(repeated_piece("a", 4001)), kType},
      {"type of 2000 astral characters", typed_action(repeated_piece(astral, 2000)), kPasses},
      {"type of 2001 astral characters", typed_action(repeated_piece(astral, 2001)), kType},
      {"type of 3999 units and one astral character", typed_action(repeated_piece("a", 3999) + astral), kType},
      {"type of 4000 three-byte characters", typed_action(repeated_piece(han, 4000)), kPasses},
      {"type of 4001 three-byte characters", typed_action(repeated_piece(han, 4001)), kType},
      {"empty type", typed_action(""), kType},
      {"setValue of 4000 units", set_value_action(repeated_piece(han, 4000)), kPasses},
      {"setValue of 2001 astral characters", set_value_action(repeated_piece(astral, 2001)), kSetValue},
      {"empty setValue", set_value_action(""), kPasses},
      // Action names are counted in bytes.
      {"action name of 2 bytes", perform_action("AX"), kPasses},
      {"action name of 128 bytes", perform_action("AX" + repeated_piece("a", 126)), kPasses},
      {"action name of 129 bytes", perform_action("AX" + repeated_piece("a", 127)), kPerform},
      {"action name of 128 bytes in 65 characters", perform_action("AX" + repeated_piece(e_acute, 63)), kPasses},
      {"action name of 130 bytes in 66 characters", perform_action("AX" + repeated_piece(e_acute, 64)), kPerform},
  });
  // `units` is nullopt for text that is not well-formed UTF-8, which is distinct from 0, the
  // length of empty text.
  struct Length {
    const char* label;
    std::string text;
    std::optional<std::size_t> units;
  };
  // The step from one unit to two lies between U+FFFF and U+10000, where UTF-16 begins to need a
  // surrogate pair. One malformed sequence leaves the whole text without a length: "a\xE4\xB8"
  // does not count as 1 for its valid first letter.
  const Length lengths[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"two-byte", e_acute, 1},
      {"three-byte", han, 1},
      {"astral", astral, 2},
      {"U+FFFF, the last unit of the plane", "\xEF\xBF\xBF", 1},
      {"U+10000, the first past it", "\xF0\x90\x80\x80", 2},
      {"overlong NUL", "\xC0\x80", std::nullopt},
      {"overlong slash in three bytes", "\xE0\x80\xAF", std::nullopt},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"cut short", "a\xE4\xB8", std::nullopt},
      {"stray continuation byte", "\x80", std::nullopt},
      {"lead byte F8", "\xF8\x88\x80\x80\x80", std::nullopt},
  };
  for (const auto& l : lengths) EXPECT_EQ(computer::utf16_length(l.text), l.units) << l.label;
}

// The refused characters are U+0000 to U+001F except tab and line feed, then U+007F to U+009F. The
// rows sit on the edges of these ranges, with U+00A0 as the first character accepted again.
TEST(ComputerActionModel, TypedTextAndValuesRefuseControlCharactersButTabAndLineFeed) {
  struct Text {
    const char* label;
    std::string text;
    bool passes;
  };
  // The NUL row gives its length explicitly, because a string built from the bare literal would
  // end at "a" and pass. The carriage return is refused even when a line feed follows it.
  const Text texts[] = {
      {"tab and line feed", "a\tb\nc", true},
      {"carriage return", "a\r\nb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"U+001F", "a\x1F", false},
      {"DEL, U+007F", "a\x7F", false},
      {"U+0080", "a\xC2\x80", false},
      {"NEL, U+0085", "a\xC2\x85", false},
      {"U+009F", "a\xC2\x9F", false},
      {"no-break space, U+00A0", "a\xC2\xA0", true},
      {"line separator, U+2028", "a\xE2\x80\xA8", true},
  };
  // Each text goes through both actions, since the character rule is the same and only the refusal
  // text differs.
  for (const auto& t : texts) {
    EXPECT_EQ(action_outcome(typed_action(t.text)), t.passes ? kPasses : kType) << t.label;
    EXPECT_EQ(action_outcome(set_value_action(t.text)), t.passes ? kPasses : kSetValue) << t.label;
  }
  // JSON text cannot carry malformed UTF-8; an action made in code can, and
  // what cannot be counted is not typed.
  for (const auto* bad : {"\xC0\x80", "ok\xFF"}) {
    // "ok\xFF" shows that a valid beginning does not help: the text as a whole must have a length.
    EXPECT_EQ(action_verdict({ComputerAction::Type{bad}}), kType);
    // The snapshot and the element are valid, so the refusal can only come from the value.
    EXPECT_EQ(action_verdict({ComputerAction::SetValue{kUuid, 0, bad}}), kSetValue);
  }
}

// Four spellings of a UUID pass: 36 characters with hyphens, 32 without, the hyphenated form in
// braces, and the hyphenated form after a lower-case "urn:uuid:". The hexadecimal digits may be in
// either case. Action names must begin with "AX" in exactly that case.
TEST(ComputerActionModel, PerformNeedsAUuidSnapshotAndAnAxActionName) {
  // Length alone does not decide: the row with misplaced hyphens still has 36 characters and the
  // one ending in x still has 32. The action with a NUL inside must be examined at all 8 bytes;
  // read as a C string it would be "AX", which passes.
  run_action_cases({
      {"upper-case UUID", perform_action("AXPress", "0F8C2A1E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"), kPasses},
      {"UUID without hyphens", perform_action("AXPress", "0f8c2a1e3b4d4e5f8a9b0c1d2e3f4a5b"), kPasses},
      {"UUID in braces", perform_action("AXPress", "{0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}"), kPasses},
      {"UUID after the URN prefix", perform_action("AXPress", "urn:uuid:0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"), kPasses},
      {"URN prefix in upper case", perform_action("AXPress", "URN:UUID:0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"), kPerform},
      {"braces around the plain form", perform_action("AXPress", "{0f8c2a1e3b4d4e5f8a9b0c1d2e3f4a5b}"), kPerform},
      {"one brace", perform_action("AXPress", "{0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"), kPerform},
      {"hyphens out of place", perform_action("AXPress", "0f8c2a1e3-b4d-4e5f-8a9b-0c1d2e3f4a5b"), kPerform},
      {"32 characters, one not a digit", perform_action("AXPress", "0f8c2a1e3b4d4e5f8a9b0c1d2e3f4a5x"), kPerform},
      {"a digit short", perform_action("AXPress", "0f8c2a1e3b4d4e5f8a9b0c1d2e3f4a5"), kPerform},
      {"a letter past f", perform_action("AXPress", "0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5g"), kPerform},
      {"a trailing space", perform_action("AXPress", std::string(kUuid) + " "), kPerform},
      {"not a UUID at all", perform_action("AXPress", "snapshot-1"), kPerform},
      {"empty snapshot", perform_action("AXPress", ""), kPerform},
      {"setValue with a snapshot that is not a UUID", set_value_action("x", "snapshot-1"), kSetValue},
      {"setValue with a plain upper-case UUID", set_value_action("x", "0F8C2A1E3B4D4E5F8A9B0C1D2E3F4A5B"), kPasses},
      {"action in lower case", perform_action("axPress"), kPerform},
      {"action not beginning with AX", perform_action("Press"), kPerform},
      {"action beginning with Ax", perform_action("AxPress"), kPerform},
      {"action with a NUL inside", perform_action(std::string("AX\0Press", 8)), kPerform},
      {"action of one byte", perform_action("A"), kPerform},
      {"empty action", perform_action(""), kPerform},
  });
}

// Positions are tested for being finite, not for their size: the largest double passes. Durations
// run from 100 to 2000 inclusive, and scroll distances from -2000 to 2000 on each axis.
TEST(ComputerActionModel, PointerLimitsCoordinatesDurationsAndScrollDistances) {
  // JSON has no spelling for infinity or NaN, so these rows build the action directly and skip the
  // reader.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using A = ComputerAction;
  struct Value {
    const char* label;
    ComputerAction action;
    const char* expected;
  };
  // Rows that break two limits at once fix the order of the checks. A move to an infinite x
  // lasting 0 ms must report the position, not the duration, and a scroll at NaN by 5000 must
  // report the position, not the distance. The most negative 32-bit distance has no positive
  // counterpart in 32 bits, so a check that takes the absolute value in that type would not work
  // for it. A missing duration is accepted, unlike a duration of 0.
  const Value values[] = {
      {"move lasting 100 ms", {A::Move{1, 2, 100}}, kPasses},
      {"move lasting 2000 ms", {A::Move{1, 2, 2000}}, kPasses},
      {"move lasting 99 ms", {A::Move{1, 2, 99}}, kDuration},
      {"move lasting 2001 ms", {A::Move{1, 2, 2001}}, kDuration},
      {"move lasting 0 ms", {A::Move{1, 2, 0}}, kDuration},
      {"move lasting the longest 32-bit time", {A::Move{1, 2, 4294967295u}}, kDuration},
      {"move without a duration", {A::Move{1, 2, std::nullopt}}, kPasses},
      {"move to an infinite x, checked before the duration", {A::Move{inf, 2, 0}}, kPosition},
      {"drag lasting 100 ms", {A::Drag{1, 2, 3, 4, 100}}, kPasses},
      {"drag lasting 2000 ms", {A::Drag{1, 2, 3, 4, 2000}}, kPasses},
      {"drag lasting 99 ms", {A::Drag{1, 2, 3, 4, 99}}, kDuration},
      {"drag lasting 2001 ms", {A::Drag{1, 2, 3, 4, 2001}}, kDuration},
      {"drag without a duration", {A::Drag{1, 2, 3, 4, std::nullopt}}, kPasses},
      {"drag from NaN", {A::Drag{nan, 2, 3, 4, 400}}, kDrag},
      {"drag to -infinity, checked before the duration", {A::Drag{1, 2, 3, -inf, 0}}, kDrag},
      {"click at NaN", {A::Click{1, nan, false}}, kPosition},
      {"click at infinity", {A::Click{inf, 1, true}}, kPosition},
      {"click at the largest finite value", {A::Click{std::numeric_limits<double>::max(), 0, true}}, kPasses},
      {"scroll by -2000 and 2000", {A::Scroll{1, 2, -2000, 2000}}, kPasses},
      {"scroll by 2001", {A::Scroll{1, 2, 2001, 0}}, kScroll},
      {"scroll by -2001", {A::Scroll{1, 2, 0, -2001}}, kScroll},
      {"scroll by the most negative 32-bit value",
       {A::Scroll{1, 2, 0, std::numeric_limits<std::int32_t>::min()}}, kScroll},
      {"scroll at NaN, checked before the distance", {A::Scroll{nan, 2, 5000, 0}}, kPosition},
      {"open", {A::Open{}}, kPasses},
      {"activate", {A::Activate{}}, kPasses},
  };
  for (const auto& v : values)
    EXPECT_EQ(action_verdict(v.action), v.expected) << v.label;
  // The same limits reached through the reader.
  run_action_cases({
      {"durationMs 100", action_json(R"({"type":"move","x":1,"y":2,"durationMs":100})"), kPasses},
      {"durationMs 0", action_json(R"({"type":"drag","fromX":1,"fromY":2,"toX":3,"toY":4,"durationMs":0})"), kDuration},
      {"dx -2000, dy 2000", action_json(R"({"type":"scroll","x":1,"y":2,"dx":-2000,"dy":2000})"), kPasses},
      {"dx 2001", action_json(R"({"type":"scroll","x":1,"y":2,"dx":2001,"dy":0})"), kScroll},
  });
}

// Names are matched whole and with their case, without trimming: "Enter" passes, "ENTER" and
// "Enter " do not. Single letters are named in lower case; a capital is not a key name.
TEST(ComputerActionModel, KeysAndModifiersAreNamedExactly) {
  std::vector<ActionCase> cases;
  for (const char* name : {"a", "m", "z", "0", "7", "9", "Tab", "Enter", "Space", "Escape", "Backspace", "Delete",
                           "Home", "End", "PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"})
    cases.push_back({std::string("key ") + name, key_action(name), kPasses});
  // The label puts the name in quotes so that the empty name and the ones with a space can be told
  // apart in a failure.
  for (const char* name : {"A", "Z", " ", "", "-", "F1", "Return", "escape", "ENTER", "aa", "Enter ", "arrowUp",
                           "\xC3\xA9"})
    cases.push_back({std::string("key '") + name + "'", key_action(name), kKey});
  // The limit is on the number of entries, not on distinct names. "Shift" twice is accepted, and
  // so are four entries with one repeated, but all four names plus a second "Shift" make five and
  // are refused although each is valid. One unknown name spoils the whole list.
  const std::vector<ActionCase> modifiers = {
      {"no modifiers", key_action("a", {}), kPasses},
      {"each modifier", key_action("a", {"Shift", "Control", "Alt", "Meta"}), kPasses},
      {"Shift twice", key_action("a", {"Shift", "Shift"}), kPasses},
      {"four, one repeated, in another order", key_action("a", {"Meta", "Alt", "Shift", "Meta"}), kPasses},
      {"five valid names", key_action("a", {"Shift", "Control", "Alt", "Meta", "Shift"}), kKey},
      {"Command", key_action("a", {"Command"}), kKey},
      {"Option", key_action("a", {"Option"}), kKey},
      {"shift in lower case", key_action("a", {"shift"}), kKey},
      {"empty modifier", key_action("a", {""}), kKey},
      {"a valid modifier beside an unknown one", key_action("Enter", {"Shift", "Super"}), kKey},
      {"a valid modifier with an unknown key", key_action("Return", {"Shift"}), kKey},
  };
  // Keys and modifiers run as one table, so a failure in the first group does not stop the second
  // from being checked.
  cases.insert(cases.end(), modifiers.begin(), modifiers.end());
  run_action_cases(cases);
}

// The messages may name members, tags, types and limits that the reader knows, and the name of a
// stray member, but not the values sent, which may be private text.
TEST(ComputerActionModel, ReaderErrorsNameTheMemberButNeverQuoteWhatWasSent) {
  // `named` lists words that must all occur in the message, in no particular order and without
  // fixing the rest of its wording.
  struct Error {
    const char* label;
    Json action;
    std::vector<std::string> named;
  };
  // The search below looks for the first part alone, so a message that quotes the value but cuts
  // it off after "hunter2" is caught too.
  const std::string secret = "hunter2-secret";
  // The braces decide the JSON kind: {{"secret", secret}} is a list of name and value pairs and
  // becomes an object, the wrong type for text, whereas {secret, 7} becomes an array whose second
  // entry is not a string. In the range row -4 is the fault, and the message is expected to state
  // the upper bound of the field.
  const Error errors[] = {
      {"a member more", {{"type", "click"}, {"x", 1}, {"y", 2}, {"right", true}, {"zoom", secret}}, {"zoom", "right"}},
      {"a missing field", {{"type", "click"}, {"x", 1}, {"y", 2}}, {"right"}},
      {"a wrong type", {{"type", "type"}, {"text", {{"secret", secret}}}}, {"text", "string"}},
      {"a modifier of the wrong type", {{"type", "key"}, {"key", secret}, {"modifiers", {secret, 7}}}, {"modifiers"}},
      {"an unknown tag", {{"type", secret}}, {"type", "open", "scroll"}},
      {"an integer out of range",
       {{"type", "setValue"}, {"snapshotId", secret}, {"elementId", -4}, {"value", secret}},
       {"elementId", "4294967295"}},
  };
  for (const auto& e : errors) {
    const auto read = support::json::decode<ComputerAction>(e.action);
    // The error can be read only when decoding failed, so a success has to end the test here.
    ASSERT_FALSE(read) << e.label;
    EXPECT_EQ(read.error().find("hunter2"), std::string::npos) << e.label << ": " << read.error();
    for (const auto& word : e.named) EXPECT_NE(read.error().find(word), std::string::npos) << e.label << ": " << read.error();
  }
}

// Checks the exact text, because member order and number spelling are part of what is written.
// `valid_action` plays no part, so a snapshot of "S" and a scroll far beyond 2000 are fine here.
TEST(ComputerActionModel, TheWriterPutsTheTagFirstThenEveryFieldInOrder) {
  struct Written {
    const char* sent;
    const char* written;  // nullptr: the same text
  };
  const Written cases[] = {
      {R"({"type":"open"})", nullptr},
      {R"({"type":"activate","bundleId":"org.example.Notes","x":1})", R"({"type":"activate"})"},
      {R"({"type":"perform","snapshotId":"0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","elementId":4294967295,"action":"AXPress"})",
       nullptr},
      {R"({"type":"setValue","snapshotId":"S","elementId":0,"value":""})", nullptr},
      {R"({"type":"click","x":100.0,"y":-2.5,"right":true})", nullptr},
      {R"({"right":false,"y":2,"x":1,"type":"click"})", R"({"type":"click","x":1.0,"y":2.0,"right":false})"},
      {R"({"type":"move","x":1.0,"y":2.0,"durationMs":400})", nullptr},
      {R"({"type":"move","x":1,"y":2})", R"({"type":"move","x":1.0,"y":2.0,"durationMs":null})"},
      {R"({"durationMs":null,"toY":200,"toX":300,"fromY":200,"fromX":100,"type":"drag"})",
       R"({"type":"drag","fromX":100.0,"fromY":200.0,"toX":300.0,"toY":200.0,"durationMs":null})"},
      {R"({"type":"type","text":"caf\u00e9 \ud83d\ude00\n"})", "{\"type\":\"type\",\"text\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\\n\"}"},
      {R"({"type":"key","key":"Enter","modifiers":["Shift","Meta","Shift"]})", nullptr},
      {R"({"type":"key","key":"a","modifiers":[]})", nullptr},
      {R"({"type":"scroll","x":1.5,"y":2.0,"dx":-2147483648,"dy":2147483647})", nullptr},
  };
  for (const auto& c : cases) {
    const auto read = support::json::decode<ComputerAction>(Json::parse(c.sent));
    ASSERT_TRUE(read) << c.sent << ": " << read.error();
    // The ordered kind of object keeps members as they were inserted, which the comparison of text
    // on the next line depends on.
    const std::string written = OrderedJson(*read).dump();
    EXPECT_EQ(written, c.written ? c.written : c.sent);
    // What is written reads back as the same action, in either object kind.
    EXPECT_EQ(support::json::decode<ComputerAction>(Json::parse(written)), *read) << written;
    // Goes through the plain object kind without any text between. Comparing the decoded actions,
    // not their dumps, keeps member order out of this check.
    EXPECT_EQ(support::json::decode<ComputerAction>(Json(*read)), *read) << written;
    // Keeps `tag()` in step with the tag that the writer puts into the JSON, so neither can be
    // renamed alone.
    EXPECT_EQ(read->tag(), Json::parse(written)["type"].get<std::string>());
  }
}

}  // namespace
