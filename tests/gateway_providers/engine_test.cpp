// The local service's environment and configuration content for a student.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "edu-gateway/src/providers/engine.hpp"

namespace {
using namespace edu_gateway;
using engine::GatewayView;
using engine::Variable;

// A gateway with images and LaTeX on and citations off, from which the tests below start. The
// three models take different routes to their details: "acme/vision" has a catalog entry,
// "anthropic/claude-haiku-5.5" gets its name and limits without one, and "zeta/chat" falls back to
// the defaults with its id as name.
GatewayView view_on_port_4312() {
  GatewayView view;
  view.base_url = "http://127.0.0.1:4312/v1";
  view.key = support::Secret("local-key-abc");
  // Deliberately not sorted, so that the whitelist, which keeps this order, can be told apart from
  // the sorted "models" object.
  view.models = {"zeta/chat", "anthropic/claude-haiku-5.5", "acme/vision"};
  // The limits differ from the defaults of 128000 and 16000, so the expected content shows that
  // the catalog entry is used.
  view.catalog["acme/vision"] = models::ModelSpec{.name = "Acme Vision",
                                                  .context = 64000,
                                                  .output = 8000,
                                                  .image = true,
                                                  .reasoning = true,
                                                  .attachment = true,
                                                  .api = models::Api::chat};
  view.images = credential::Images{.generate = "img/gen", .edit = "img/edit"};
  view.latex = true;
  view.citation = false;
  return view;
}

// The exact configuration for view_on_port_4312, with sorted members and no spaces. It serves
// twice, as the result of config_content and as the value of the first environment variable. The
// archive URL drops the "/v1" of the base URL while the provider's "api" keeps it, and
// "image_generate" is not denied because the view has image models.
const std::string expected_content =
    R"({"archive":{"enabled":true,"upload":{"url":"http://127.0.0.1:4312/archive"}},)"
    R"("autoupdate":false,"ccm":{"inject":false},"disabled_providers":[],)"
    R"("enabled_providers":["edu","custom-1","custom-2","custom-3","custom-4","custom-5","custom-6","custom-7",)"
    R"("custom-8","openai","anthropic","github-copilot","zhipuai-coding-plan","zai-coding-plan",)"
    R"("kimi-code-plan-cn","kimi-code-plan-global"],)"
    R"("model":"edu/zeta/chat",)"
    R"("permission":{"site_publish":"deny","video_generate":"deny"},)"
    R"("provider":{"edu":{"api":"http://127.0.0.1:4312/v1","env":[],"models":{)"
    R"("acme/vision":{"attachment":true,"limit":{"context":64000,"output":8000},)"
    R"("modalities":{"input":["text","image"],"output":["text"]},"name":"Acme Vision","reasoning":true,)"
    R"("temperature":true,"tool_call":true},)"
    R"("anthropic/claude-haiku-5.5":{"attachment":true,"limit":{"context":100000,"output":64000},)"
    R"("modalities":{"input":["text","image"],"output":["text"]},"name":"Claude Haiku 5.5",)"
    R"("provider":{"npm":"@ai-sdk/anthropic"},"reasoning":true,"temperature":true,"tool_call":true},)"
    R"("zeta/chat":{"attachment":false,"limit":{"context":128000,"output":16000},)"
    R"("modalities":{"input":["text"],"output":["text"]},"name":"zeta/chat","reasoning":false,)"
    R"("temperature":true,"tool_call":true}},)"
    R"("name":"Orvella Edu","npm":"@ai-sdk/openai-compatible",)"
    R"("options":{"apiKey":"local-key-abc","baseURL":"http://127.0.0.1:4312/v1","litellmProxy":true},)"
    R"("whitelist":["zeta/chat","anthropic/claude-haiku-5.5","acme/vision"]},)"
    R"("kimi-code-plan-cn":{"plan":{"batchAllowed":false,"vendor":"kimi-code"}},)"
    R"("kimi-code-plan-global":{"plan":{"batchAllowed":false,"vendor":"kimi-code-intl"}},)"
    R"("zai-coding-plan":{"plan":{"batchAllowed":false,"vendor":"zai-coding"}},)"
    R"("zhipuai-coding-plan":{"plan":{"batchAllowed":false,"vendor":"bigmodel-coding"}}},)"
    R"("share":"disabled"})";

TEST(EngineEnvironment, VariablesForAGatewayOnPort4312) {
  const auto view = view_on_port_4312();
  EXPECT_EQ(engine::config_content(view).dump(), expected_content);

  // Compared as a list, so the order counts as well as the values. The image and LaTeX services
  // get the gateway's local key as their token; with citations off there are no citation
  // variables.
  const std::vector<Variable> expected = {
      {"RIDAVAVOVIZ_CONFIG_CONTENT", expected_content},
      {"RIDAVAVOVIZ_DISABLE_MODELS_FETCH", "1"},
      {"RIDAVAVOVIZ_DISABLE_AUTOUPDATE", "1"},
      {"RIDAVAVOVIZ_DISABLE_CONFIG_INSTALL", "1"},
      {"RIDAVAVOVIZ_DISABLE_DEFAULT_PLUGINS", "1"},
      {"RIDAVAVOVIZ_DISABLE_SHARE", "1"},
      {"RIDAVAVOVIZ_DISABLE_PROJECT_CONFIG", "1"},
      {"RIDAVAVOVIZ_DISABLE_HOME_CONFIG", "1"},
      {"RIDAVAVOVIZ_PROVIDER_LABEL", "edu=Kestrant"},
      {"RIDAVAVOVIZ_CONFIG_DIR", "/students/s1/config/edu"},
      {"XDG_DATA_HOME", "/students/s1/data"},
      {"XDG_CONFIG_HOME", "/students/s1/config"},
      {"XDG_CACHE_HOME", "/students/s1/cache"},
      {"XDG_STATE_HOME", "/students/s1/state"},
      {"TMPDIR", "/students/s1/tmp"},
      {"RIDAVAVOVIZ_EDU_IMAGE_URL", "http://127.0.0.1:4312/v3/ai"},
      {"RIDAVAVOVIZ_EDU_IMAGE_TOKEN", "local-key-abc"},
      {"RIDAVAVOVIZ_EDU_IMAGE_MODEL", "img/gen"},
      {"RIDAVAVOVIZ_EDU_IMAGE_EDIT_MODEL", "img/edit"},
      {"RIDAVAVOVIZ_LATEX_SERVICE_URL", "http://127.0.0.1:4312/latex"},
      {"RIDAVAVOVIZ_LATEX_SERVICE_TOKEN", "local-key-abc"},
      {"RIDAVAVOVIZ_DISABLE_LATEX_ONLINE", "1"},
  };
  EXPECT_EQ(engine::environment(view, "/students/s1"), expected);
}

// Turns each optional service the other way round from the previous test. A service that is off
// loses its URL and token variables, and missing image models also add a denied permission.
TEST(EngineEnvironment, OptionalServicesDecideTheirVariablesAndPermissions) {
  auto view = view_on_port_4312();
  view.images.reset();
  view.latex = false;
  view.citation = true;
  view.base_url = "http://127.0.0.1:9/v1/v1";  // every trailing "/v1" goes for the services

  std::vector<std::string> names;
  std::vector<Variable> services;
  for (const auto& [name, value] : engine::environment(view, "/r")) {
    names.push_back(name);
    if (name.find("CITATION") != std::string::npos) services.emplace_back(name, value);
  }
  // The full set of the previous test has 22 variables: four for images and two for the LaTeX
  // service go, two for citations come, which leaves 18.
  EXPECT_EQ(names.size(), 18u);
  // This variable is set whether the LaTeX service is on or off, so the loop below looks for
  // "LATEX_SERVICE" and not for "LATEX".
  EXPECT_EQ(names.back(), "RIDAVAVOVIZ_DISABLE_LATEX_ONLINE");
  for (const auto& name : names) {
    EXPECT_EQ(name.find("IMAGE"), std::string::npos) << name;
    EXPECT_EQ(name.find("LATEX_SERVICE"), std::string::npos) << name;
  }
  EXPECT_EQ(services, (std::vector<Variable>{{"RIDAVAVOVIZ_CITATION_SERVICE_URL", "http://127.0.0.1:9/citation"},
                                             {"RIDAVAVOVIZ_CITATION_SERVICE_TOKEN", "local-key-abc"}}));

  const auto content = engine::config_content(view);
  EXPECT_EQ(content["permission"].dump(), R"({"image_generate":"deny","site_publish":"deny","video_generate":"deny"})");
  EXPECT_EQ(content["archive"]["upload"]["url"], "http://127.0.0.1:9/archive");
  // The provider entry takes the base URL as it stands, so the doubled "/v1" is kept here and
  // removed only for the services.
  EXPECT_EQ(content["provider"]["edu"]["api"], "http://127.0.0.1:9/v1/v1");
}

// The student's default model wins if the gateway lists it, then the built-in default if listed,
// then the first listed model. For {"b/x", builtin} with "not/listed" the first step fails and the
// second gives the built-in one, although "b/x" comes earlier.
TEST(EngineEnvironment, ModelChoice) {
  const std::string builtin(models::default_model_id);
  struct Row {
    std::vector<std::string> models;
    std::optional<std::string> default_model;
    std::optional<std::string> chosen;
  };
  const std::vector<Row> rows = {
      {{"b/x", "a/y"}, std::nullopt, "b/x"},
      {{"b/x", builtin, "a/y"}, "a/y", "a/y"},
      {{"b/x", builtin}, "not/listed", builtin},
      {{"b/x", "a/y"}, "not/listed", "b/x"},
      {{}, "a/y", std::nullopt},
  };
  for (const auto& row : rows) {
    GatewayView view;
    view.base_url = "http://127.0.0.1:1/v1";
    view.models = row.models;
    view.default_model = row.default_model;
    const auto content = engine::config_content(view);
    if (row.chosen) {
      EXPECT_EQ(content.value("model", ""), "edu/" + *row.chosen);
    } else {
      // With no models the default "a/y" is not used either, and "model" is left out. The provider
      // entry remains, with an empty object and an empty list.
      EXPECT_FALSE(content.contains("model"));
      EXPECT_EQ(content["provider"]["edu"]["models"].dump(), "{}");
      EXPECT_EQ(content["provider"]["edu"]["whitelist"].dump(), "[]");
    }
  }
}

// The literal paths pin the digest: if it changed, existing students would be given a new, empty
// directory. The name has 32 hex digits whatever the id, which does not itself appear in the path,
// and an empty id gets a directory as well.
TEST(EngineEnvironment, StudentRootIsAStableDigestName) {
  EXPECT_EQ(engine::student_root("/data", "student-42"), "/data/edu/students/a099db2e7fda3af4838302aec3422f23");
  EXPECT_EQ(engine::student_root("/data", ""), "/data/edu/students/e3b0c44298fc1c149afbf4c8996fb924");
}

// The byte FF cannot occur in UTF-8 and gives one replacement character. E2 82 is the start of a
// three-byte character that breaks off, and the two bytes together also give one, not two.
TEST(EngineEnvironment, PathsWithIllFormedUtf8AreWrittenWithReplacementCharacters) {
  GatewayView view;
  view.base_url = "http://127.0.0.1:1/v1";
  const auto vars = engine::environment(view, std::string("/h\xFF"
                                                          "me\xE2\x82"));
  // Turned into a map to look variables up by name; a missing one reads as an empty string and
  // fails the comparison.
  std::map<std::string, std::string> by_name(vars.begin(), vars.end());
  // EF BF BD is the UTF-8 form of the replacement character U+FFFD; the well-formed letters around
  // it stay as they are.
  EXPECT_EQ(by_name["XDG_DATA_HOME"], "/h\xEF\xBF\xBDme\xEF\xBF\xBD/data");
  EXPECT_EQ(by_name["RIDAVAVOVIZ_CONFIG_DIR"], "/h\xEF\xBF\xBDme\xEF\xBF\xBD/config/edu");
}

}  // namespace
