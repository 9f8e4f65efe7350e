#include <gtest/gtest.h>

#include "support/crypto.hpp"

namespace {
using namespace support::crypto;

TEST(Base64, StrictDecodingRefusesLooseForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  const Case cases[] = {
      {"", true, ""},      {"Zg==", true, "f"},  {"Zm8=", true, "fo"},  {"Zm9v", true, "foo"},
      {"Zg", false, ""},   {"Zh==", false, ""},  {"Zm9=", false, ""},   {"Z===", false, ""},
      {"Zg=a", false, ""}, {"Zm 9v", false, ""}, {"Zm9v\n", false, ""},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
    if (c.ok && decoded) {
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
  }
}

TEST(Base64, UrlFormIsUnpaddedAndRoundTrips) {
  const std::string bytes("\xfb\xff\x00\x01", 4);
  EXPECT_EQ(base64url_encode(bytes), "-_8AAQ");
  EXPECT_EQ(base64url_decode("-_8AAQ").value(), bytes);
  EXPECT_FALSE(base64url_decode("-_8AAQ==").has_value());
  EXPECT_FALSE(base64url_decode("+/8AAQ").has_value());
}

// Every value of every position of a group, through both alphabets; each
// character of the other alphabet, and one outside both, is refused.
TEST(Base64, EveryByteRoundTripsAndForeignCharactersAreRefused) {
  std::string bytes;
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<char>(i / 3 + (i % 3) * 85));
  EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
  EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes);
  EXPECT_EQ(base64_encode("\xfb\xef\xbe"), "++++");
  for (const char* foreign : {"-AAA", "_AAA", "\xc3\xa9" "AA", "A\0AA"}) {
    EXPECT_FALSE(base64_decode(std::string_view(foreign, 4)).has_value()) << foreign;
  }
  for (const char* foreign : {"+AAA", "/AAA", "\xc3\xa9" "AA", "A\0AA"}) {
    EXPECT_FALSE(base64url_decode(std::string_view(foreign, 4)).has_value()) << foreign;
  }
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, VersionFourShape) {
  const auto id = uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, uuid_v4());
}
}  // namespace
