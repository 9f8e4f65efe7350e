// The account store through the sign-in window's commands: the device id, the
// revision, the store file and the secret items, and the credential forms.

#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/json.hpp"
#include "tests/account/account_app.hpp"

namespace account_test {
namespace {

using Op = platform::secret_store::FakeSecretStore::Op;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses the file anew at each call, so it shows what is on disk now. A missing file reads as
// empty text, which does not parse.
Json file_json(AccountApp& a) { return Json::parse(read_file(a.store_path())); }

TEST(AccountStore, AMissingFileMakesTheDeviceIdOnFirstUseAndKeepsIt) {
  AccountApp a;
  auto page = a.sign_in_page();
  EXPECT_EQ(page.call("get_license_status").value, (Json{{"isValid", false}, {"email", nullptr}, {"error", nullptr}}));
  const auto id = page.call("get_device_id");
  ASSERT_TRUE(id.ok) << id.error_text();
  EXPECT_EQ(id.value.get<std::string>().size(), 36u);
  // Compares the whole object, so any further key in the file would fail here too.
  EXPECT_EQ(file_json(a), (Json{{"deviceId", id.value}}));

  const auto context = page.call("get_license_context");
  ASSERT_TRUE(context.ok);
  EXPECT_EQ(context.value.at("deviceId"), id.value);
  // The part after the colon counts writes. Making the device id was the first one, and reading
  // the context adds none.
  EXPECT_TRUE(context.value.at("revision").get<std::string>().ends_with(":1"));
  EXPECT_EQ(page.call("get_device_id").value, id.value);
}

TEST(AccountStore, ASignInStoresTheTokenAsASecretItemAndNeverInTheFile) {
  AccountApp a;
  auto page = a.sign_in_page();
  // Asking for the context also creates the device id, so this revision ends in 1 and the save
  // below moves it to 2.
  const auto revision = page.call("get_license_context").value.at("revision");
  const auto saved = page.call("save_license_if_current", {{"licenseToken", "tok-1"}, {"expectedRevision", revision}});
  ASSERT_TRUE(saved.ok) << saved.error_text();
  EXPECT_TRUE(saved.value.get<std::string>().ends_with(":2"));
  EXPECT_EQ(a.secrets().peek(kService, "licenseToken"), "tok-1");
  // Searches the raw text and not a parsed key, so the token would be found under whatever name it
  // was written.
  EXPECT_EQ(read_file(a.store_path()).find("tok-1"), std::string::npos);
  EXPECT_EQ(page.call("get_license_token").value, "tok-1");
  EXPECT_EQ(page.call("get_license_status").value.at("isValid"), true);

  // The same revision is spent: the first save raised the write count.
  const auto again = page.call("save_license_if_current", {{"licenseToken", "tok-2"}, {"expectedRevision", revision}});
  EXPECT_EQ(again.error_text(), "The account changed before this sign-in completed");
  // The refused save must leave the earlier token in place, not just report an error.
  EXPECT_EQ(a.secrets().peek(kService, "licenseToken"), "tok-1");
}

TEST(AccountStore, ACredentialWriteDeletesTheStoredGatewayToken) {
  AccountApp a({.items = {{"gatewayToken", "gw"}}});
  auto page = a.sign_in_page();
  ASSERT_TRUE(page.call("save_license", {{"licenseToken", "tok"}}).ok);
  // nullopt means that the item is gone; an item left with empty text would not match.
  EXPECT_EQ(a.secrets().peek(kService, "gatewayToken"), std::nullopt);
}

// Visible ASCII is 0x21 to 0x7E. The cases sit on both sides of the length limit, 4096 and 4097,
// and just outside the byte range, with the space at 0x20 and the byte 0x80.
TEST(AccountStore, TokenFormsAreVisibleAsciiUpTo4096Bytes) {
  struct Case {
    std::string name;
    std::string token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"4096 visible", std::string(4096, 'a'), true},
      {"every visible byte",
       [] {
         std::string all;
         // The loop ends with `c` at 0x7F, which still fits a signed char, so the counter does not
         // overflow.
         for (char c = 0x21; c <= 0x7E; ++c) all += c;
         return all;
       }(),
       true},
      {"4097", std::string(4097, 'a'), false},
      {"empty", "", false},
      {"a space", "to ken", false},
      {"0x80", "tok\x80", false},
      {"a tab", "tok\t", false},
  };
  for (const auto& c : cases) {
    // A new application per case, so a token accepted in one case cannot answer for a refused one
    // in the next.
    AccountApp a;
    auto page = a.sign_in_page();
    const auto saved = page.call("save_license", {{"licenseToken", c.token}});
    EXPECT_EQ(saved.ok, c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(saved.error_text(), "Invalid native credential values") << c.name;
      // A refused write leaves the store unsettled: nothing is signed in.
      EXPECT_EQ(page.call("get_license_token").value, nullptr) << c.name;
    }
  }
}

// The load itself does the move: no save is called here, yet the secret item exists and the file
// has lost the token.
TEST(AccountStore, ALegacyTokenInTheFileMovesIntoTheSecretStore) {
  AccountApp a({.store_file = R"({"deviceId":"dev-1","licenseToken":"legacy-tok","theme":"dark"})"});
  auto page = a.sign_in_page();
  EXPECT_EQ(page.call("get_license_token").value, "legacy-tok");
  EXPECT_EQ(a.secrets().peek(kService, "licenseToken"), "legacy-tok");
  // Keys the store has no use for, such as the theme, must survive the rewrite of the file.
  EXPECT_EQ(file_json(a), (Json{{"deviceId", "dev-1"}, {"theme", "dark"}}));
}

TEST(AccountStore, AStoreThatCannotBeLoadedIsUnsettledUntilAWriteSettlesIt) {
  struct Case {
    std::string name;
    Given given;
  };
  const std::vector<Case> cases = {
      {"not JSON", {.store_file = "{not json"}},
      {"not an object", {.store_file = "[1]"}},
      {"a device id that is no text", {.store_file = R"({"deviceId":7})"}},
      {"a legacy token without a device id", {.store_file = R"({"licenseToken":"tok"})"}},
  };
  for (const auto& c : cases) {
    AccountApp a(c.given);
    auto page = a.sign_in_page();
    EXPECT_EQ(page.call("get_license_status").value.at("isValid"), false) << c.name;
    // An unsettled store gives an error here and not an empty result. The status command hides
    // that difference, since it reports both as not valid.
    EXPECT_FALSE(license::device_credentials().has_value()) << c.name;
    // The context writes a device id, which settles the store.
    const auto context = page.call("get_license_context");
    ASSERT_TRUE(context.ok) << c.name << ": " << context.error_text();
    // Settled does not mean signed in: no token is saved in this test, and the call succeeds all
    // the same.
    EXPECT_TRUE(license::device_credentials().has_value()) << c.name;
    // The unreadable content has been replaced by a file that parses and holds the id the page was
    // given.
    EXPECT_EQ(file_json(a).at("deviceId"), context.value.at("deviceId")) << c.name;
  }
}

// The device id comes from the file and the token from the secret store, so losing the second must
// not cost the first. A new id would make this look like another device.
TEST(AccountStore, AFailedSecretReadKeepsTheDeviceIdOfTheFile) {
  AccountApp a(
      {.store_file = R"({"deviceId":"dev-kept"})", .items = {{"licenseToken", "tok"}}, .secret_reads_fail = true});
  auto page = a.sign_in_page();
  // Reads work again by now, as the set-up clears the failure after the load. The token stays
  // absent because the failed load is not repeated by this call.
  EXPECT_EQ(page.call("get_license_token").value, nullptr);
  EXPECT_EQ(page.call("get_device_id").value, "dev-kept");
  EXPECT_EQ(page.call("get_license_context").value.at("deviceId"), "dev-kept");
}

TEST(AccountStore, AFailedStorageStepRaisesTheRevisionAllTheSame) {
  AccountApp a;
  auto page = a.sign_in_page();
  // Taken before the failure is switched on, because making the device id is a write of its own.
  const auto revision = page.call("get_license_context").value.at("revision");
  a.secrets().fail(Op::write, platform::secret_store::Code::not_available);
  const auto saved = page.call("save_license_if_current", {{"licenseToken", "tok"}, {"expectedRevision", revision}});
  EXPECT_EQ(saved.error_text(), "Native credential storage could not be saved");
  // With storage working again, the refusal that follows can only come from the revision. The
  // failed save used it up, so a sign-in must fetch a new context before it tries again.
  a.secrets().clear_failures();
  EXPECT_EQ(
      page.call("save_license_if_current", {{"licenseToken", "tok"}, {"expectedRevision", revision}}).error_text(),
      "The account changed before this sign-in completed");
  // Neither attempt may leave a token behind.
  EXPECT_EQ(page.call("get_license_token").value, nullptr);
}

TEST(AccountStore, RevisionsFollowWritesAndProcessStarts) {
  std::string first;
  {
    // The inner scope destroys the first application, and so resets the license state, before the
    // second one is built. Two living at once would share that state.
    AccountApp a;
    first = a.sign_in_page().call("get_license_context").value.at("revision").get<std::string>();
  }
  AccountApp b;
  const auto second = b.sign_in_page().call("get_license_context").value.at("revision").get<std::string>();
  EXPECT_NE(first.substr(0, 36), second.substr(0, 36));  // a new instance per load
  // The first 36 characters name the instance and the rest is the write count. Both applications
  // have written once, so without the instance part their revisions would be equal.
  EXPECT_EQ(first.substr(36), ":1");
}

}  // namespace
}  // namespace account_test
