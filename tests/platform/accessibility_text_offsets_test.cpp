// AT-SPI's character offsets against the UTF-16 code units the accessibility
// interface speaks: characters past U+FFFF count twice, and an offset between
// the halves of a surrogate pair has no character offset.
#include <gtest/gtest.h>

#include "platform/accessibility/text_offsets.hpp"

namespace {

namespace ax = platform::accessibility;

TEST(AccessibilityTextOffsets, CharactersAndUtf16UnitsEachWay) {
  // "a", U+1F600 (four bytes, two units), "é" (two bytes, one unit), "b".
  const std::string text = "a\xF0\x9F\x98\x80\xC3\xA9" "b";
  struct Case {
    std::int64_t characters;
    std::optional<std::int64_t> units;
  };
  const Case forward[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, std::nullopt}, {-1, std::nullopt}};
  for (const auto& c : forward) EXPECT_EQ(ax::utf16_offset(text, c.characters), c.units) << c.characters;

  struct Back {
    std::int64_t units;
    std::optional<std::int64_t> characters;
  };
  const Back back[] = {{0, 0}, {1, 1}, {2, std::nullopt}, {3, 2}, {4, 3}, {5, 4}, {6, std::nullopt},
                       {-1, std::nullopt}};
  for (const auto& c : back) EXPECT_EQ(ax::character_offset(text, c.units), c.characters) << c.units;

  // The empty text has its one offset; a broken byte counts as one character.
  EXPECT_EQ(ax::utf16_offset("", 0), 0);
  EXPECT_EQ(ax::character_offset("", 1), std::nullopt);
  EXPECT_EQ(ax::utf16_offset("x\xFFy", 3), 3);
  EXPECT_EQ(ax::character_offset("x\xFFy", 2), 2);
}

}  // namespace
