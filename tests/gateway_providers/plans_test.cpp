// The coding-plan table, the plan endpoint checks and the test's user agent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "edu-gateway/src/providers/plans.hpp"
#include "edu-gateway/src/providers/providers.hpp"

namespace {
using namespace edu_gateway;
using plans::Vendor;
using providers::Protocol;

// Dereferences the lookup at once, so call it just for a vendor and protocol that the table pairs:
// for a missing pair, such as openai_chatgpt with anthropic, plans::endpoint gives nullptr.
std::string endpoint_of(Vendor v, Protocol p) { return plans::endpoint(v, p)->base_url; }

TEST(PlanTable, ListsFiveRowsInOrderWithTheirFlags) {
  const auto table = plans::table();
  // Stops the test here on another count, because the loop indexes the three lists above by the
  // table's own size and a sixth row would read past their ends.
  ASSERT_EQ(table.size(), 5u);
  const std::vector<std::string> ids = {"openai-chatgpt", "bigmodel-coding", "zai-coding", "kimi-code",
                                        "kimi-code-intl"};
  const std::vector<std::string> regions = {"global", "cn", "global", "cn", "global"};
  const std::vector<std::string> disclosures = {"openai", "glm", "glm", "kimi", "kimi"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    EXPECT_EQ(plans::vendor_id(row.vendor), ids[i]);
    // Compares addresses, not contents: spec() has to return the very row that table() shows. An
    // owning copy of the table on either side would fail here even with equal fields.
    EXPECT_EQ(&plans::spec(row.vendor), &row);
    EXPECT_EQ(row.region, regions[i]);
    EXPECT_EQ(row.disclosure_key, disclosures[i]);
    EXPECT_EQ(row.browser_sign_in, i == 0) << ids[i];
    EXPECT_FALSE(row.batch_allowed) << ids[i];
    EXPECT_TRUE(row.usage_url.has_value() && !row.usage_url->empty()) << ids[i];
    EXPECT_FALSE(row.docs_url.empty()) << ids[i];
    ASSERT_FALSE(row.endpoints.empty());
    EXPECT_EQ(row.endpoints.front().protocol, Protocol::openai) << "openai endpoint first";
    for (const auto& e : row.endpoints) {
      EXPECT_EQ(e.openai_native, i == 0) << ids[i];
      EXPECT_TRUE(e.base_url.starts_with("https://")) << e.base_url;
      EXPECT_FALSE(e.base_url.ends_with("/")) << e.base_url;
    }
  }
  EXPECT_EQ(table[0].name, "ChatGPT Plus / Pro");
  EXPECT_EQ(table[1].name, "GLM Coding Plan (\xE6\x99\xBA\xE8\xB0\xB1)");
  EXPECT_EQ(table[3].name, "Kimi Code (\xE5\x9B\xBD\xE5\x86\x85)");
  EXPECT_EQ(table[4].name, "Kimi Code (International)");
  EXPECT_EQ(plans::endpoint(Vendor::openai_chatgpt, Protocol::anthropic), nullptr);
  // The two regions of a vendor share a disclosure key but not a base URL, so a mix-up of their
  // rows shows here.
  EXPECT_NE(endpoint_of(Vendor::bigmodel_coding, Protocol::openai), endpoint_of(Vendor::zai_coding, Protocol::openai));
  EXPECT_NE(endpoint_of(Vendor::kimi_code, Protocol::openai), endpoint_of(Vendor::kimi_code_intl, Protocol::openai));
  EXPECT_EQ(table[3].usage_url, table[4].usage_url);
  EXPECT_EQ(table[3].docs_url, table[4].docs_url);
}

TEST(PlanTable, HostsAndPagesComeFromTheSettings) {
  // Starts from the defaults and changes one vendor, so the rows checked at the end still show how
  // default hosts are joined with their paths.
  auto settings = plans::Settings::defaults();
  settings.kimi_code.api_host = "kimi.test";
  settings.kimi_code.usage_url = "https://kimi.test/console";
  const auto table = plans::make_table(settings);
  // Uses the enum's value as the row number, which works as long as Vendor is declared in the
  // order of the table's rows.
  const auto& kimi = table[static_cast<std::size_t>(Vendor::kimi_code)];
  ASSERT_EQ(kimi.endpoints.size(), 2u);
  EXPECT_EQ(kimi.endpoints[0].base_url, "https://kimi.test/coding/v1");
  EXPECT_EQ(kimi.endpoints[1].base_url, "https://kimi.test/coding");
  EXPECT_EQ(kimi.usage_url, "https://kimi.test/console");
  const auto& glm = table[static_cast<std::size_t>(Vendor::bigmodel_coding)];
  EXPECT_TRUE(glm.endpoints[0].base_url.ends_with("/api/coding/paas/v4"));
  EXPECT_TRUE(glm.endpoints[1].base_url.ends_with("/api/anthropic"));
  EXPECT_TRUE(table[0].endpoints[0].base_url.ends_with("/v1"));
}

TEST(PlanTable, IsPlanEndpointTrimsOnlySlashes) {
  const std::string glm_anthropic = endpoint_of(Vendor::bigmodel_coding, Protocol::anthropic);
  const std::string glm_openai = endpoint_of(Vendor::bigmodel_coding, Protocol::openai);
  struct Row {
    Vendor vendor;
    Protocol protocol;
    std::string text;
    bool is;
  };
  // Text matches when, after trailing slashes are cut, it equals the endpoint of exactly this
  // vendor and protocol. Three slashes still match; a space at either end does not. openai_chatgpt
  // has no anthropic endpoint, so even its own openai URL gives false. In the last row substr(5)
  // drops "https" to put "HTTPS" in its place: letter case counts.
  const std::vector<Row> rows = {
      {Vendor::bigmodel_coding, Protocol::anthropic, glm_anthropic, true},
      {Vendor::bigmodel_coding, Protocol::anthropic, glm_anthropic + "///", true},
      {Vendor::bigmodel_coding, Protocol::anthropic, " " + glm_anthropic, false},
      {Vendor::bigmodel_coding, Protocol::anthropic, glm_anthropic + " ", false},
      {Vendor::bigmodel_coding, Protocol::anthropic, glm_openai, false},
      {Vendor::bigmodel_coding, Protocol::openai, glm_openai, true},
      {Vendor::zai_coding, Protocol::anthropic, glm_anthropic, false},
      {Vendor::openai_chatgpt, Protocol::anthropic, endpoint_of(Vendor::openai_chatgpt, Protocol::openai), false},
      {Vendor::bigmodel_coding, Protocol::anthropic, "HTTPS" + glm_anthropic.substr(5), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(plans::is_plan_endpoint(row.vendor, row.protocol, row.text), row.is) << row.text;
}

TEST(PlanTable, PlanBaseUrlGivesTheTablesOwnEndpoint) {
  const std::string glm_anthropic = endpoint_of(Vendor::bigmodel_coding, Protocol::anthropic);
  const std::string glm_openai = endpoint_of(Vendor::bigmodel_coding, Protocol::openai);
  const std::string upper_host =
      "https://" + std::string("OPEN") + glm_anthropic.substr(std::string("https://open").size());
  struct Row {
    std::optional<Vendor> vendor;
    Protocol protocol;
    std::string text;
    std::optional<std::string> gives;  // none: refused
    std::string code = "EDU_PLAN_ENDPOINT";
  };
  // Blank text stands for the table's endpoint, unless the plan lacks the asked protocol. Other
  // text loses white space and then trailing slashes, so two spaces, the URL, "//" and two more
  // spaces come out as the plain URL. A query, a fragment or capitals in scheme or host are
  // refused. With no vendor, the result is the cleaned text itself, as there is no table row to
  // compare it with.
  const std::vector<Row> rows = {
      {Vendor::bigmodel_coding, Protocol::anthropic, "", glm_anthropic},
      {Vendor::bigmodel_coding, Protocol::anthropic, " \t ", glm_anthropic},
      {Vendor::bigmodel_coding, Protocol::anthropic, "  " + glm_anthropic + "//  ", glm_anthropic},
      {Vendor::bigmodel_coding, Protocol::anthropic, " " + glm_anthropic, glm_anthropic},
      {Vendor::openai_chatgpt, Protocol::anthropic, "", std::nullopt},
      {Vendor::openai_chatgpt, Protocol::anthropic, "https://anything.example", std::nullopt},
      {Vendor::bigmodel_coding, Protocol::anthropic, endpoint_of(Vendor::zai_coding, Protocol::anthropic),
       std::nullopt},
      {Vendor::bigmodel_coding, Protocol::anthropic, glm_openai, std::nullopt},
      {Vendor::bigmodel_coding, Protocol::anthropic, glm_anthropic + "?x=1", std::nullopt},
      {Vendor::bigmodel_coding, Protocol::anthropic, glm_anthropic + "#top", std::nullopt},
      {Vendor::bigmodel_coding, Protocol::anthropic, upper_host, std::nullopt},
      {Vendor::bigmodel_coding, Protocol::anthropic, "HTTPS" + glm_anthropic.substr(5), std::nullopt},
      // without a vendor, the general base-URL rule
      {std::nullopt, Protocol::openai, " https://x.example/v1/ ", "https://x.example/v1"},
      {std::nullopt, Protocol::openai, "http://x.example", std::nullopt, "EDU_INVALID_INPUT"},
  };
  for (const auto& row : rows) {
    const auto got = providers::plan_base_url(row.vendor, row.protocol, row.text);
    if (row.gives) {
      ASSERT_TRUE(got.has_value()) << row.text;
      EXPECT_EQ(*got, *row.gives);
    } else {
      ASSERT_FALSE(got.has_value()) << row.text;
      EXPECT_EQ(got.error().code, row.code) << row.text;
    }
  }
}

TEST(PlanTable, UserAgentNamesVersionSystemAndArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(plans::user_agent("0.0.0"), "Orvella-Edu/0.0.0 (macos; x86_64)");
  // An empty version is not an error: the slash stays with nothing after it.
  EXPECT_EQ(plans::user_agent(""), "Orvella-Edu/ (macos; x86_64)");
#else
  EXPECT_TRUE(plans::user_agent("0.0.0").starts_with("Orvella-Edu/0.0.0 (macos; "));
#endif
}

TEST(PlanTable, VendorIdsAreExact) {
  for (const auto vendor : plans::all_vendors) EXPECT_EQ(plans::vendor_from_id(plans::vendor_id(vendor)), vendor);
  // Ids match by exact spelling, so capitals, an underscore for the hyphen, the front part of
  // "zai-coding" and empty text all give no vendor.
  for (const char* text : {"Kimi-Code", "kimi_code", "OPENAI-CHATGPT", "zai", ""})
    EXPECT_FALSE(plans::vendor_from_id(text).has_value()) << text;
}

}  // namespace
