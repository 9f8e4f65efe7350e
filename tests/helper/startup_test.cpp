// The helper's command-line values and its Info.plist.
#include <gtest/gtest.h>

#include <array>

#include "helper/startup/startup.hpp"
#include "support/helper_info.hpp"

namespace {

using computer_use_helper::startup::decimal_value;
using computer_use_helper::startup::option_value;
namespace helper_info = support::helper_info;

// The whole text has to be the number: one optional sign, then decimal digits, within the 32-bit
// range. A leading space, a trailing letter, a hex prefix or a second sign gives no value, not the
// part that could be read.
TEST(HelperStartup, DecimalValuesAreSigned32BitIntegers) {
  struct Case {
    const char* text;
    // Empty means the text is refused, which keeps a refusal apart from a parsed 0.
    std::optional<std::int32_t> value;
  };
  // Both ends of the range are paired with their neighbours: 2147483647 is read and 2147483648 is
  // not, -2147483648 is read and -2147483649 is not.
  const Case cases[] = {
      {"123", 123},          {"+123", 123},          {"-5", -5},         {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
      {"", std::nullopt},    {"+", std::nullopt},    {" 1", std::nullopt}, {"1x", std::nullopt},
      {"0x10", std::nullopt}, {"++1", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  // The quotes in the failure message make the empty text and the leading space visible.
  for (const auto& c : cases) EXPECT_EQ(decimal_value(c.text), c.value) << '"' << c.text << '"';
}

TEST(HelperStartup, TheFirstOptionCountsAndItsValueIsTheNextArgument) {
  // The scan meets "--parent" at index 1 and takes index 2, "7"; the later "9" and the joined "3"
  // change nothing.
  const std::array<const char*, 6> twice = {"helper", "--parent", "7", "--parent", "9", "--parent=3"};
  EXPECT_EQ(option_value(twice, "--parent"), "7");
  const std::array<const char*, 2> joined = {"helper", "--parent=3"};
  EXPECT_EQ(option_value(joined, "--parent"), std::nullopt);
  // With the name as the last argument there is no next one to take, so the result is empty.
  const std::array<const char*, 2> last = {"helper", "--control-fd"};
  EXPECT_EQ(option_value(last, "--control-fd"), std::nullopt);
}

TEST(HelperInfo, WritesAndReadsTheSameSettings) {
  helper_info::Info info{.parent_bundle_identifier = "edu.orvella.desk",
                         .parent_programs = {"../../bin/OrvellaEdu", "../x y/prog"},
                         .facilities = helper_info::Facilities::fake,
                         .fake_permissions = {.screen_recording = true, .accessibility = false}};
  const auto xml = helper_info::to_xml(info).value();
  EXPECT_NE(xml.find("<key>CFBundleIdentifier</key>"), std::string::npos);
  // The helper's own identifier is the parent's with ".computer-use" appended.
  EXPECT_NE(xml.find("<string>edu.orvella.desk.computer-use</string>"), std::string::npos);
  const auto back = helper_info::from_xml(xml).value();
  EXPECT_EQ(back.parent_bundle_identifier, info.parent_bundle_identifier);
  EXPECT_EQ(back.parent_programs, info.parent_programs);
  EXPECT_EQ(back.facilities, helper_info::Facilities::fake);
  EXPECT_TRUE(back.fake_permissions.screen_recording);
  EXPECT_FALSE(back.fake_permissions.accessibility);
  // The session rule is absent unless asked for, and read back when it is.
  EXPECT_EQ(xml.find("OVAssumeActiveSession"), std::string::npos);
  EXPECT_FALSE(back.assume_active_session);
  info.assume_active_session = true;
  EXPECT_TRUE(helper_info::from_xml(helper_info::to_xml(info).value()).value().assume_active_session);
  auto wrong_type = xml;
  // Replacing zero characters inserts the key just before the last closing tag, inside the
  // outermost dictionary. `xml` was written before the flag was set, so the key appears once, and
  // its string value fails the whole read.
  wrong_type.replace(wrong_type.rfind("</dict>"), 0, "<key>OVAssumeActiveSession</key><string>yes</string>");
  EXPECT_FALSE(helper_info::from_xml(wrong_type));

  helper_info::Info absolute;
  absolute.parent_programs = {"/bin/sh"};
  EXPECT_FALSE(helper_info::to_xml(absolute));
  // The root here is an array, not a dictionary of settings.
  EXPECT_FALSE(helper_info::from_xml("<plist><array/></plist>"));
  EXPECT_FALSE(helper_info::from_xml(std::string(helper_info::kInfoLimit + 1, ' ')));
}

}  // namespace
