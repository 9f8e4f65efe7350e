// The strict record reader: described records, their rules and their words.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace record_test {

// Each enumerator's name is its spelling in JSON, as it stands: "darkBlue" reads as
// Colour::darkBlue, while "dark_blue" is refused as an unknown variant.
enum class Colour { red, darkBlue };
BOOST_DESCRIBE_ENUM(Colour, red, darkBlue)

// Read as described records always were: the library's words, other keys ignored.
struct Loose {
  // Read from the key "appName": without a key style of its own, the record's snake_case member is
  // looked up in camel case. The key is required, since the member is not an optional.
  std::string app_name;
  // The member's type sets the accepted range, 0 to 255. 256 and -1 are refused as out of range
  // instead of wrapping to 0 and 255, and 1.5 is refused instead of being cut to 1.
  std::uint8_t level = 0;
  std::optional<Colour> colour;
};
BOOST_DESCRIBE_STRUCT(Loose, (), (app_name, level, colour))

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
BOOST_DESCRIBE_STRUCT(Point, (), (x, y))

// Strict: unknown keys refused, exact keys, an array form of 1 to 3 values,
// "note" may be absent.
struct Strict {
  std::string bundle_id;
  bool active = false;
  std::string note;
  std::vector<Point> points;
};
// The list drives the reader, so a member left out of it would not be read. Its order shows too:
// the array form fills bundle_id first, and the refusal of an unknown key names the keys in this
// sequence.
BOOST_DESCRIBE_STRUCT(Strict, (), (bundle_id, active, note, points))

struct Open {
  bool now = false;
};
BOOST_DESCRIBE_STRUCT(Open, (), (now))
struct Move {
  double x = 0;
};
BOOST_DESCRIBE_STRUCT(Move, (), (x))
using Step = std::variant<Open, Move>;

inline constexpr std::string_view kStrictOmissible[] = {"note", "points"};
// Matched to the alternatives of Step by position: "open" selects Open and "move" selects Move.
// Reordering one list without the other would read a tag into the wrong type.
inline constexpr std::string_view kStepTags[] = {"open", "move"};

// Words of a reader of its own, in the form serde-style readers use.
inline std::string strict_words(const support::json::Refusal& r) {
  using Kind = support::json::Refusal::Kind;
  using support::json::Fault;
  switch (r.kind) {
    case Kind::unknown_key:
      return support::json::fault_text(
          Fault::other_error, "unknown field `" + r.key + "`, expected one of " + support::json::quoted_keys(r.keys));
    case Kind::missing_key:
      return support::json::fault_text(Fault::other_error, "missing field `" + r.key + "`");
    case Kind::bad_length:
      // For a bad length the refused value is the array itself, so size() counts its elements: 0
      // for [] and 5 for ["b",true,"n",[],5]. The upper bound in the text is the number of
      // described members and has to follow when one is added.
      return support::json::fault_text(Fault::other_error,
                                       "invalid length " + std::to_string(r.value.size()) + ", expected 1 to 4");
    default:
      // Covers the mistyped values. When the record as a whole has the wrong type there is no key
      // to name, so the input "b" gives an empty pair of backquotes: invalid string for `` in
      // Strict.
      return support::json::fault_text(Fault::type_error, "invalid " + std::string(r.value.type_name()) + " for `" +
                                                              r.key + "` in " + std::string(r.record));
  }
}

}  // namespace record_test

// These specializations stand outside record_test because a template may only be specialized in a
// namespace that encloses it, and they have to precede the first read of the type.
template <>
inline constexpr auto support::json::key_style<record_test::Strict> = support::json::KeyStyle::exact;
// Walk::input reports the first fault in the order of the object's keys, and missing keys come
// after that. sequence admits the array form, with sequence_min ruling out [] but not ["b"].
template <>
inline constexpr support::json::RecordRules support::json::record_rules<record_test::Strict> = {
    .name = "Strict",
    .refuse_unknown = true,
    .walk = support::json::Walk::input,
    .sequence = true,
    .sequence_min = 1,
    .omissible = record_test::kStrictOmissible,
    .wording = record_test::strict_words};
template <>
inline constexpr std::span<const std::string_view> support::json::variant_tags<record_test::Step> =
    record_test::kStepTags;

namespace {

using support::json::Json;
using namespace record_test;

TEST(JsonRecord, ReadsDescribedRecordsWithTheLibrarysWords) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {R"({"appName":"Notes","level":7,"colour":"darkBlue","other":1})", ""},
      {R"({"appName":"Notes","level":7})", ""},
      {R"({"appName":"Notes","level":7,"colour":null})", ""},
      {R"([1])", "[json.exception.type_error.302] type must be object, but is array"},
      {R"({"level":7})", "[json.exception.out_of_range.403] key 'appName' not found"},
      {R"({"appName":5,"level":7})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"appName":"a","level":"7"})", "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"appName":"a","level":1.5})", "[json.exception.type_error.302] type must be an integer, but is a fraction"},
      {R"({"appName":"a","level":256})",
       "[json.exception.out_of_range.406] number 256 does not fit an unsigned 8-bit integer"},
      {R"({"appName":"a","level":-1})",
       "[json.exception.out_of_range.406] number -1 does not fit an unsigned 8-bit integer"},
      {R"({"appName":"a","level":1,"colour":"dark_blue"})",
       "[json.exception.other_error.501] unknown variant \"dark_blue\""},
      {R"({"appName":"a","level":1,"colour":2})", "[json.exception.type_error.302] type must be string, but is number"},
  };
  // Rows that are read share the name Notes and level 7, so one pair of checks serves them; a new
  // row with an empty error needs the same values.
  for (const auto& c : cases) {
    const auto read = support::json::read<Loose>(Json::parse(c.text));
    if (*c.error == '\0') {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(read->app_name, "Notes");
      EXPECT_EQ(read->level, 7);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  // Comparing the optional itself with the enumerator also fails when colour was left empty, so
  // presence and value are checked at once.
  EXPECT_EQ(support::json::read<Loose>(Json::parse(R"({"appName":"a","level":1,"colour":"darkBlue"})"))->colour,
            Colour::darkBlue);
}

TEST(JsonRecord, StrictRecordRefusesInTheOrderOfTheInputAndInItsOwnWords) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The rows that pair an unknown key with a mistyped one are written in alphabetical order, so
  // they expect the same first fault whether the object sorts its keys or keeps them as written.
  const Case cases[] = {
      // The keys are walked in the object's order: the unknown "a" comes before the mistyped "active".
      {R"({"a":1,"active":"yes"})",
       "[json.exception.other_error.501] unknown field `a`, expected one of `bundle_id`, `active`, `note`, `points`"},
      {R"({"active":"yes","zz":1})", "[json.exception.type_error.302] invalid string for `active` in Strict"},
      // Missing keys once every given key has been read.
      {R"({"active":true})", "[json.exception.other_error.501] missing field `bundle_id`"},
      {R"({"bundle_id":"b"})", "[json.exception.other_error.501] missing field `active`"},
      // A nested record reads by its own rules and words.
      {R"({"bundle_id":"b","active":true,"points":[{"x":1}]})", "[json.exception.out_of_range.403] key 'y' not found"},
      {R"([])", "[json.exception.other_error.501] invalid length 0, expected 1 to 4"},
      {R"(["b",true,"n",[],5])", "[json.exception.other_error.501] invalid length 5, expected 1 to 4"},
      {R"([7])", "[json.exception.type_error.302] invalid number for `bundle_id` in Strict"},
      {R"("b")", "[json.exception.type_error.302] invalid string for `` in Strict"},
  };
  for (const auto& c : cases) {
    const auto read = support::json::read<Strict>(Json::parse(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  const auto full =
      support::json::read<Strict>(Json::parse(R"({"bundle_id":"b","active":true,"points":[{"x":1,"y":-2}]})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->bundle_id, "b");
  ASSERT_EQ(full->points.size(), 1u);
  EXPECT_EQ(full->points[0].y, -2);
  // A short array leaves the later members at their defaults: active stays false here, although
  // the object form refuses a record without it.
  const auto array = support::json::read<Strict>(Json::parse(R"(["b"])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->bundle_id, "b");
  EXPECT_FALSE(array->active);
}

TEST(JsonRecord, TaggedVariantIsChosenByType) {
  const auto move = support::json::read<Step>(Json::parse(R"({"type":"move","x":2.5})"));
  ASSERT_TRUE(move.has_value()) << move.error();
  EXPECT_EQ(std::get<Move>(*move).x, 2.5);
  // The tag is found by its key, so it may follow the alternative's own members.
  const auto open = support::json::read<Step>(Json::parse(R"({"now":true,"type":"open"})"));
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_TRUE(std::get<Open>(*open).now);
  struct Case {
    const char* text;
    const char* error;
  };
  // The tag is settled before the alternative is read: without "type" the x does not help, and
  // only once "move" is matched does a missing x count.
  const Case cases[] = {
      {R"({"x":1})", "[json.exception.out_of_range.403] key 'type' not found"},
      {R"({"type":3})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"type":"jump"})", "[json.exception.other_error.501] unknown variant \"jump\""},
      {R"({"type":"move"})", "[json.exception.out_of_range.403] key 'x' not found"},
      {R"(["move"])", "[json.exception.type_error.302] type must be object, but is array"},
  };
  for (const auto& c : cases) {
    const auto read = support::json::read<Step>(Json::parse(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// Callers that still convert through the JSON library get the same refusal,
// as an exception of our own rather than one of the library's.
TEST(JsonRecord, LibraryConversionRefusesWithTheSameText) {
  try {
    (void)Json::parse(R"({"bundle_id":"b","active":true,"x":1})").get<Strict>();
    FAIL() << "read an unknown key";
  } catch (const support::json::Refused& e) {
    EXPECT_STREQ(e.what(),
                 "[json.exception.other_error.501] unknown field `x`, expected one of `bundle_id`, `active`, `note`, "
                 "`points`");
  }
  const auto ordered = support::json::decode<Loose>(support::json::OrderedJson::parse(R"({"level":3,"appName":"z"})"));
  ASSERT_TRUE(ordered.has_value()) << ordered.error();
  EXPECT_EQ(ordered->level, 3);
}

}  // namespace
