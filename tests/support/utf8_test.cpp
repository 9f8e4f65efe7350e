#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace utf8 = support::utf8;

TEST(WhiteSpace, IsExactlyUnicodesWhiteSpaceProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const auto c : white) EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Neighbours and look-alikes that are not White_Space: the zero-width space
  // and joiner, the Mongolian vowel separator, the byte-order mark.
  const char32_t other[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x180E, 0x1FFF,
                            0x200B, 0x200D, 0x2027, 0x202A, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 'a'};
  for (const auto c : other) EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(WhiteSpace, TrimTakesWellFormedWhiteSpaceFromBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0name\u2028\u0085", "name"},
      {"  two  words ", "two  words"},
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},
      // An ill-formed byte ends the trim and stays, with what lies beyond it.
      {" \xff x \xff ", "\xff x \xff"},
      {" \xe3\x80 ", "\xe3\x80"},                 // a cut-off U+3000 at the end
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},  // stray continuation bytes
      {"\xc2\xa0\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.in), c.out) << "from \"" << c.in << "\"";
}

}  // namespace
