#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/ascii.hpp"

namespace {

namespace ascii = support::ascii;

TEST(AsciiTrim, EachSetRemovesOnlyItsBytesAndOnlyAtTheEnds) {
  struct Case {
    std::string_view text, blanks, line_blanks, whitespace;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {" \t a b \t ", "a b", "a b", "a b"},
      {"\r\n a \r\n", "\r\n a \r\n", "a", "a"},
      {"\f\v a \v\f", "\f\v a \v\f", "\f\v a \v\f", "a"},
      {" \t\r\n\f\v", "\r\n\f\v", "\f\v", ""},
      {"a \t\r\n\f\vb", "a \t\r\n\f\vb", "a \t\r\n\f\vb", "a \t\r\n\f\vb"},  // inside stays
      {" \xC2\xA0x\xC2\xA0 ", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0",
       "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
      {std::string_view(" \0 ", 3), std::string_view("\0", 1), std::string_view("\0", 1), std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::trim(c.text, ascii::blanks), c.blanks) << c.text;
    EXPECT_EQ(ascii::trim(c.text, ascii::line_blanks), c.line_blanks) << c.text;
    EXPECT_EQ(ascii::trim(c.text), c.whitespace) << c.text;
  }
}

TEST(AsciiTrim, HalvesTrimOneEnd) {
  EXPECT_EQ(ascii::trim_start(" \ta\t "), "a\t ");
  EXPECT_EQ(ascii::trim_end(" \ta\t "), " \ta");
  EXPECT_EQ(ascii::trim_start("    "), "");
  EXPECT_EQ(ascii::trim_end("    "), "");
  // A header line: its line end and blanks go at the back, only blanks at the front.
  EXPECT_EQ(ascii::trim_start(ascii::trim_end("\t X: 1 \r\n", ascii::line_blanks), ascii::blanks), "X: 1");
  static_assert(ascii::trim("  x  ") == "x");
  for (const char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(ascii::is_whitespace(c)) << int(c);
  for (const char c : std::string_view("\0x\x85\xA0", 4)) EXPECT_FALSE(ascii::is_whitespace(c)) << int(c);
}

TEST(AsciiCase, OnlyTheLettersAToZChangeCase) {
  struct Case {
    std::string_view text, lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"ABCXYZ abcxyz 0189", "abcxyz abcxyz 0189"},
      {"@[`{", "@[`{"},                            // the neighbours of the letters
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // "ÉTÉ": UTF-8 bytes untouched
      {"\xC9\xD0\xDE", "\xC9\xD0\xDE"},            // Latin-1 capitals too
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::lowered(c.text), c.lowered) << c.text;
}

TEST(AsciiCase, ComparesWithoutAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal, starts;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"Host", "host", true, true},
      {"HOST", "hOsT", true, true},
      {"host", "hos", false, true},
      {"hos", "host", false, false},
      {"Transfer-Encoding", "transfer_encoding", false, false},
      {"@", "`", false, false},                // differ by 0x20 but are not letters
      {"\xC3\x89", "\xC3\xA9", false, false},  // "É" and "é" differ here
      {"\xC9", "\xE9", false, false},
      {"JavaScript:alert(1)", "javascript:", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(ascii::istarts_with(c.a, c.b), c.starts) << c.a << " / " << c.b;
  }
}

}  // namespace
