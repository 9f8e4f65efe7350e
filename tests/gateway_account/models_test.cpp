/*
 * Checks how a list of model descriptions is turned into a catalogue, and how a model is described
 * when the catalogue does not have it. One helper makes a complete usable element and two others
 * return altered copies, so each case differs from a good element by what it names. The last tests
 * cover the built-in table, the defaults for unknown ids, and the precedence of a catalogue entry
 * over the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edu-gateway/src/account/models.hpp"
#include "support/json.hpp"

namespace {
using namespace edu_gateway::models;
using nlohmann::json;

// The default id is one of the listed models, so an unchanged element is usable. The cases rely on
// its context of 200000 and output of 8000.
json element(std::string id = "a/x") {
  return {{"id", id},      {"name", "Model X"},  {"context", 200000},  {"output", 8000},
          {"image", true}, {"reasoning", false}, {"attachment", true}, {"api", "chat"}};
}

// Takes the element by value and returns it, so calls can be nested to change two members without
// touching the original.
json with(json e, const char* key, json value) {
  e[key] = std::move(value);
  return e;
}

json without(json e, const char* key) {
  e.erase(key);
  return e;
}

const std::vector<std::string> models{"a/x", "b/y"};

TEST(ModelCatalog, EachElementRuleDecidesWhetherItIsUsed) {
  const std::string name64(64, 'n');
  std::string wide64;
  // The name is 192 bytes long but 64 characters, which shows that length is not counted in bytes.
  for (int i = 0; i < 64; ++i) wide64 += "\xE5\x90\x8D";  // 名, three bytes each
  struct Case {
    const char* what;
    json element;
    bool used;
  };
  // Limits are tested on both sides: context from 1000 to 10000000, output from 1000 up to the
  // context. With a context of 5000, an output of 5000 is used and 5001 is not. Types are strict,
  // so numbers or booleans sent as text spoil the element, as does a missing member; unknown ones
  // do not.
  const Case cases[] = {
      {"complete element", element(), true},
      {"lowest context and output", with(with(element(), "context", 1000), "output", 1000), true},
      {"highest context", with(element(), "context", 10000000), true},
      {"output equal to context", with(with(element(), "context", 5000), "output", 5000), true},
      {"context below 1000", with(with(element(), "context", 999), "output", 999), false},
      {"context above 10000000", with(element(), "context", 10000001), false},
      {"output below 1000", with(element(), "output", 999), false},
      {"output above context", with(with(element(), "context", 5000), "output", 5001), false},
      {"negative context", with(element(), "context", -200000), false},
      {"fractional context", with(element(), "context", 200000.5), false},
      {"context as text", with(element(), "context", "200000"), false},
      {"name of white space only", with(element(), "name", " \t\xE3\x80\x80 "), false},
      {"name with a tab inside", with(element(), "name", "Model\tX"), false},
      {"name with a C1 control", with(element(), "name", "Model\xC2\x85X"), false},
      {"name of 64 characters", with(element(), "name", name64), true},
      {"name of 65 characters", with(element(), "name", name64 + "n"), false},
      {"name of 64 multi-byte characters", with(element(), "name", wide64), true},
      {"api in another case", with(element(), "api", "Chat"), false},
      {"api unknown", with(element(), "api", "responses"), false},
      {"attachment missing", without(element(), "attachment"), false},
      {"image as text", with(element(), "image", "true"), false},
      {"id not among the models", element("c/z"), false},
      {"element not an object", json::array({1, 2}), false},
      {"unknown keys ignored", with(element(), "extra", {{"x", 1}}), true},
  };
  for (const auto& c : cases) {
    // Each element is judged alone in its array, so the resulting size says directly whether it
    // was used.
    const json value = json::array({c.element});
    const auto built = catalog(&value, models);
    EXPECT_EQ(built.size(), c.used ? 1u : 0u) << c.what;
  }
}

TEST(ModelCatalog, KeepsTheNameAsSentAndFirstUsableEntryWins) {
  const json value = json::array({
      with(element("b/y"), "context", 999),  // unusable: does not claim the id
      with(element("b/y"), "name", "  Second"),
      with(element("b/y"), "name", "Third"),
      with(with(element("a/x"), "api", "messages"), "reasoning", true),
  });
  const auto built = catalog(&value, models);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built.at("b/y").name, "  Second");
  // The fields are name, context, output, image, reasoning, attachment and api, in that order;
  // reasoning and api differ from the default element.
  EXPECT_EQ(built.at("a/x"), (ModelSpec{"Model X", 200000, 8000, true, true, true, Api::messages}));
  EXPECT_EQ(built.begin()->first, "a/x");  // ordered by id, not by arrival
}

TEST(ModelCatalog, ArrayOfMoreThan64ElementsIsIgnoredWhole) {
  json value = json::array();
  // The 63 empty arrays are unusable but still count, so one good element brings the list to
  // exactly 64.
  for (int i = 0; i < 63; ++i) value.push_back(json::array());
  value.push_back(element());
  EXPECT_EQ(catalog(&value, models).size(), 1u);  // 64 elements: read one by one
  value.push_back(element("b/y"));
  EXPECT_TRUE(catalog(&value, models).empty());  // 65: nothing, not even the usable ones
}

TEST(ModelCatalog, ValueThatIsNotAnArrayGivesAnEmptyCatalogue) {
  // A null pointer stands for a list that was not sent.
  EXPECT_TRUE(catalog(nullptr, models).empty());
  // An object is refused even with a usable element inside it, and the text "[]" is not parsed as
  // JSON.
  for (const json& value : {json(), json::object({{"a/x", element()}}), json("[]"), json(3)})
    EXPECT_TRUE(catalog(&value, models).empty()) << value.dump();
}

TEST(ModelDescribe, BuiltInTableAndDefaults) {
  struct Case {
    std::string id;
    ModelSpec expected;
  };
  // An unknown id becomes its own name, with 128000 and 16000 as sizes and no extra abilities. Its
  // prefix still decides the api: anthropic/ gives messages, the others here give chat. The table
  // is matched by exact case, so the upper-case id falls through to these defaults.
  const Case cases[] = {
      {"anthropic/claude-sonnet-5.5", {"Claude Sonnet 5.5", 200000, 128000, true, true, true, Api::messages}},
      {"openai/gpt-6-luna", {"GPT-6 Luna", 272000, 128000, true, true, true, Api::chat}},
      {"zai/glm-5.3-flash", {"GLM 5.3 Flash", 256000, 64000, true, false, true, Api::chat}},
      {"deepseek/deepseek-v4-flash", {"DeepSeek V4 Flash", 256000, 64000, false, false, false, Api::chat}},
      {std::string(default_model_id), {"Orvella Turbo 1.0", 256000, 32000, false, false, false, Api::chat}},
      {"anthropic/claude-next", {"anthropic/claude-next", 128000, 16000, false, false, false, Api::messages}},
      {"OPENAI/GPT-6-LUNA", {"OPENAI/GPT-6-LUNA", 128000, 16000, false, false, false, Api::chat}},
      {"", {"", 128000, 16000, false, false, false, Api::chat}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.id), c.expected) << c.id;
}

TEST(ModelDescribe, CatalogueEntryWinsOverTheBuiltInTable) {
  const std::vector<std::string> ids{"openai/gpt-6-luna"};
  const json value = json::array({element("openai/gpt-6-luna")});
  const auto built = catalog(&value, ids);
  EXPECT_EQ(lookup(built, "openai/gpt-6-luna").name, "Model X");
  // This id is not in the catalogue that was built, so the built-in table answers.
  EXPECT_EQ(lookup(built, "openai/gpt-6.1-sol").name, "GPT-6.1 Sol");
}

}  // namespace
