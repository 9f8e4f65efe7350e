// The engine provider file: one entry per saved provider, no keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edu-gateway/src/providers/providers.hpp"

namespace {
using namespace edu_gateway;
using namespace edu_gateway::providers;
using plans::Vendor;

// Builds a provider with a fixed name and base URL, so the expected files below vary only in id,
// protocol, kind and models. A vendor makes it a coding plan, nullopt a custom API.
Provider provider(std::string id, Protocol protocol, std::optional<Vendor> vendor, std::vector<std::string> models) {
  Provider p;
  p.id = std::move(id);
  p.name = "P";
  p.protocol = protocol;
  p.base_url = "https://p.example/v1";
  p.models = std::move(models);
  // Both branches are wrapped in Kind because the conditional operator needs one common type, and
  // CodingPlan and Api are different types.
  p.kind = vendor ? Kind(Kind::CodingPlan{*vendor}) : Kind(Kind::Api{});
  return p;
}

// The protocol picks the client package, also within one plan: bigmodel_coding gets
// "@ai-sdk/anthropic" or "@ai-sdk/openai-compatible". The ChatGPT plan is the exception in this
// table, with "@ai-sdk/openai" and no whitelist.
TEST(EngineProviderFile, ClientPackagePlanAndWhitelistFollowTheKind) {
  struct Row {
    const char* what;
    Protocol protocol;
    std::optional<Vendor> vendor;
    const char* npm;
    const char* plan;  // the "plan" member, or nullptr when absent
    bool whitelist;
  };
  const std::vector<Row> rows = {
      {"custom anthropic", Protocol::anthropic, std::nullopt, "@ai-sdk/anthropic", nullptr, true},
      {"custom openai", Protocol::openai, std::nullopt, "@ai-sdk/openai-compatible", nullptr, true},
      {"chatgpt plan", Protocol::openai, Vendor::openai_chatgpt, "@ai-sdk/openai",
       R"({"batchAllowed":false,"vendor":"openai-chatgpt"})", false},
      {"glm plan, anthropic", Protocol::anthropic, Vendor::bigmodel_coding, "@ai-sdk/anthropic",
       R"({"batchAllowed":false,"vendor":"bigmodel-coding"})", true},
      {"glm plan, openai", Protocol::openai, Vendor::bigmodel_coding, "@ai-sdk/openai-compatible",
       R"({"batchAllowed":false,"vendor":"bigmodel-coding"})", true},
      {"kimi plan, openai", Protocol::openai, Vendor::kimi_code_intl, "@ai-sdk/openai-compatible",
       R"({"batchAllowed":false,"vendor":"kimi-code-intl"})", true},
  };
  for (const auto& row : rows) {
    const auto file = engine_config({provider("custom-1", row.protocol, row.vendor, {"m"})});
    const auto& entry = file["provider"]["custom-1"];
    EXPECT_EQ(entry["npm"], row.npm) << row.what;
    // `file` is const, and indexing a const JSON object with a missing key is not allowed, hence
    // the contains() first. An absent plan and a nullptr in the row both become "", so they
    // compare equal.
    EXPECT_EQ(entry.contains("plan") ? entry["plan"].dump() : std::string(), row.plan ? row.plan : "") << row.what;
    EXPECT_EQ(entry.contains("whitelist"), row.whitelist) << row.what;
    EXPECT_EQ(entry["env"].dump(), "[]") << row.what;
    EXPECT_EQ(entry["api"], "https://p.example/v1") << row.what;
    // Dumps the whole member, so an added one such as an API key would fail the row as well.
    EXPECT_EQ(entry["options"].dump(), R"({"baseURL":"https://p.example/v1"})") << row.what;
  }
}

// The list holds "custom-2" twice, and the last one wins: "z-model" and "a-model" appear nowhere
// in the result. The entries come out sorted by id, although "custom-2" was given first.
TEST(EngineProviderFile, ModelsInByteOrderWhitelistInTheProvidersOrder) {
  const auto file = engine_config({provider("custom-2", Protocol::openai, std::nullopt, {"z-model", "a-model"}),
                                   provider("custom-1", Protocol::openai, std::nullopt, {"first"}),
                                   provider("custom-2", Protocol::openai, std::nullopt, {"later", "earlier"})});
  // The models "later" and "earlier" show the two orders: as members of "models" they are sorted,
  // while "whitelist" keeps the order in which the provider lists them. Comparing the full text
  // also pins the default limits and flags that each model gets.
  EXPECT_EQ(file.dump(), R"({"$schema":"https://orvella.app/config.json","provider":{)"
                         R"("custom-1":{"api":"https://p.example/v1","env":[],"models":{)"
                         R"("first":{"attachment":false,"limit":{"context":128000,"output":16000},"name":"first",)"
                         R"("reasoning":false,"temperature":true,"tool_call":true}},)"
                         R"("name":"P","npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://p.example/v1"},)"
                         R"("whitelist":["first"]},)"
                         R"("custom-2":{"api":"https://p.example/v1","env":[],"models":{)"
                         R"("earlier":{"attachment":false,"limit":{"context":128000,"output":16000},"name":"earlier",)"
                         R"("reasoning":false,"temperature":true,"tool_call":true},)"
                         R"("later":{"attachment":false,"limit":{"context":128000,"output":16000},"name":"later",)"
                         R"("reasoning":false,"temperature":true,"tool_call":true}},)"
                         R"("name":"P","npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://p.example/v1"},)"
                         R"("whitelist":["later","earlier"]}}})");
}

}  // namespace
