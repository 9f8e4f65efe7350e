// The XTest poster's pure rules: the keysym that types each code point, the
// joining of UTF-16 text into code points, and the wheel clicks and buttons
// of a scroll distance.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "helper/input/input_xtest.hpp"

namespace {

namespace helper = computer_use_helper;

TEST(XTestKeysyms, EachCodePointHasTheKeysymThatTypesIt) {
  struct Row {
    char32_t code_point;
    std::uint32_t keysym;
  };
  const Row rows[] = {
      {U'\n', 0xFF0D},        // Return, not the line feed keysym
      {U'\t', 0xFF09},        // Tab
      {U' ', 0x20},           // the first printable ASCII
      {U'a', 0x61},           {U'A', 0x41}, {U'~', 0x7E},  // the last printable ASCII
      {U'\u00A0', 0xA0},      // no-break space: the first printable Latin-1 above ASCII
      {U'é', 0xE9},           {U'ÿ', 0xFF},                // the last Latin-1
      {U'\u0100', 0x01000100},  // Ā: past Latin-1, its Unicode keysym
      {U'€', 0x010020AC},     {U'ж', 0x01000436}, {U'中', 0x01004E2D},
      {U'\U0001F600', 0x0101F600},  // beyond the basic plane
      {U'\uFFFD', 0x0100FFFD},
  };
  for (const auto& row : rows)
    EXPECT_EQ(helper::input_xtest::xtest_keysym(row.code_point), row.keysym)
        << std::hex << static_cast<std::uint32_t>(row.code_point);
}

TEST(XTestKeysyms, SurrogatePairsJoinAndLoneSurrogatesAreReplaced) {
  struct Row {
    std::u16string units;
    std::u32string code_points;
  };
  const Row rows[] = {
      {u"", U""},
      {u"é€ж", U"é€ж"},
      {u"a\U0001F600b", U"a\U0001F600b"},
      {std::u16string{0xD83D}, U"\uFFFD"},                         // a high surrogate at the end
      {std::u16string{0xDE00, u'x'}, U"\uFFFDx"},                  // a low surrogate alone
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, U"\uFFFD\U0001F600"},  // two highs, then a pair
  };
  for (const auto& row : rows) EXPECT_EQ(helper::input_xtest::xtest_code_points(row.units), row.code_points);
}

TEST(XTestScroll, ClicksFollowTheDistanceAtOneFactor) {
  struct Row {
    std::int32_t distance;
    std::uint32_t clicks;
  };
  const Row rows[] = {
      {0, 0},     {1, 1},     {-1, 1},     // any distance scrolls at least one click
      {19, 1},    {20, 1},    {21, 1},     // rounded to the nearest click
      {59, 1},    {60, 2},    {40, 1},     {-40, 1}, {80, 2},  {-400, 10},
      {2000, 50}, {-2000, 50}, {1000000, 50},  // bounded as the largest distance the parser takes
      {INT32_MIN, 50},
  };
  for (const auto& row : rows)
    EXPECT_EQ(helper::input_xtest::xtest_scroll_clicks(row.distance), row.clicks) << row.distance;
}

TEST(XTestScroll, TheSignOfEachAxisChoosesItsWheelButton) {
  struct Row {
    std::int32_t distance;
    std::optional<unsigned> vertical;
    std::optional<unsigned> horizontal;
  };
  // A positive dy is a scroll up (the content moves down), a positive dx a
  // scroll left.
  const Row rows[] = {{0, std::nullopt, std::nullopt}, {40, 4u, 6u}, {-40, 5u, 7u}, {1, 4u, 6u}, {-2000, 5u, 7u}};
  for (const auto& row : rows) {
    EXPECT_EQ(helper::input_xtest::xtest_vertical_button(row.distance), row.vertical) << row.distance;
    EXPECT_EQ(helper::input_xtest::xtest_horizontal_button(row.distance), row.horizontal) << row.distance;
  }
}

}  // namespace
