#include <gtest/gtest.h>

#include <string>

#include "support/percent.hpp"

namespace {

TEST(PercentDecode, DecodesTwoHexDigitsAndLeavesEverythingElse) {
  struct Case {
    std::string text, decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"a%20b", "a b"},
      {"%41%4a%4A", "AJJ"},           // either case of hex digit
      {"%e2%82%AC", "\xe2\x82\xac"},  // bytes, not characters
      {"%2e%2E/%2F", "..//"},         // separators too: callers check what they need
      {"100%", "100%"},               // a "%" at the end stays
      {"%4", "%4"},                   // one digit is not an escape
      {"%zz%4g", "%zz%4g"},           // neither are non-digits
      {"%%41", "%A"},                 // the first "%" stays, the second starts an escape
      {std::string("%00x", 4), std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(support::percent::decode(c.text), c.decoded) << c.text;
}

}  // namespace
