// The input rules a provider passes before it is saved, and the provider
// record's JSON form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "edu-gateway/src/providers/providers.hpp"
#include "support/json.hpp"

namespace {
using namespace edu_gateway::providers;
using edu_gateway::plans::Vendor;

// n counts pieces, not bytes: forty of a three-byte character make 120 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct TextRow {
  std::string input;
  std::optional<std::string> gives;  // none: refused with "EDU_INVALID_INPUT"
};

// Runs one input rule over a table of texts. The rule is a template parameter so that each test
// can pass its own lambda; it has to return an expected string. A failed ASSERT leaves this
// function at once, so the first wrong verdict ends the rest of that table.
template <class Rule>
void run(const char* rule_name, Rule rule, const std::vector<TextRow>& rows) {
  for (const auto& row : rows) {
    const auto got = rule(row.input);
    if (row.gives) {
      ASSERT_TRUE(got.has_value()) << rule_name << " refused \"" << row.input << "\"";
      EXPECT_EQ(*got, *row.gives) << rule_name << " \"" << row.input << "\"";
    } else {
      ASSERT_FALSE(got.has_value()) << rule_name << " accepted \"" << row.input << "\"";
      EXPECT_EQ(got.error().code, "EDU_INVALID_INPUT") << rule_name << " \"" << row.input << "\"";
    }
  }
}

TEST(ProviderRules, NameIsTrimmedAndCountedInCharacters) {
  const std::string hanzi = "\xE4\xB8\xAD";  // one character, three bytes
  // Length is counted in characters: 40 of the three-byte one pass at 120 bytes, 41 do not. White
  // space goes from the ends, but a tab or other control character inside refuses the name, as do
  // braces and bytes that are not UTF-8. The literals are split after \x7f and \x85 because a
  // following "b" would be read as one more hex digit.
  run("name", [](const std::string& t) { return name(t); },
      {
          {"  My endpoint \xE3\x80\x80", "My endpoint"},  // U+3000 is white space
          {repeat("a", 40), repeat("a", 40)},
          {repeat("a", 41), std::nullopt},
          {repeat(hanzi, 40), repeat(hanzi, 40)},
          {repeat(hanzi, 41), std::nullopt},
          {"", std::nullopt},
          {"   ", std::nullopt},
          {"a{b", std::nullopt},
          {"a}b", std::nullopt},
          {"a\tb", std::nullopt},
          {"a\x7f"
           "b",
           std::nullopt},
          {"a\xC2\x85"
           "b",
           std::nullopt},  // U+0085 inside, a C1 control
          {"bad \xFF utf-8", std::nullopt},
      });
}

TEST(ProviderRules, ModelsAreTrimmedCheckedAndDeduplicated) {
  struct Row {
    std::vector<std::string> input;
    std::optional<std::vector<std::string>> gives;
  };
  std::vector<std::string> thirty_three;
  for (int i = 0; i < 33; ++i) thirty_three.push_back("m" + std::to_string(i));
  // Forty entries with 32 different values: m0 to m31, then m0 to m7 again.
  std::vector<std::string> forty_of_thirty_two;
  for (int i = 0; i < 40; ++i) forty_of_thirty_two.push_back("m" + std::to_string(i % 32));
  std::vector<std::string> first_thirty_two(forty_of_thirty_two.begin(), forty_of_thirty_two.begin() + 32);

  // Entries are trimmed before they are compared: "b", "a", "b", " a" gives "b", "a", in order of
  // first appearance. One bad entry refuses the whole list, and so does an empty list. The limit
  // of 32 applies after duplicates are dropped, so 40 entries with 32 values pass while 33
  // different ones fail. An id may have up to 128 characters.
  const std::vector<Row> rows = {
      {{" gpt-4o ", "claude@2024", "a+b/c:d_e.f"}, std::vector<std::string>{"gpt-4o", "claude@2024", "a+b/c:d_e.f"}},
      {{"b", "a", "b", " a"}, std::vector<std::string>{"b", "a"}},
      {{}, std::nullopt},
      {{"   "}, std::nullopt},
      {{"good", "has space"}, std::nullopt},
      {{"caf\xC3\xA9"}, std::nullopt},
      {{repeat("m", 128)}, std::vector<std::string>{repeat("m", 128)}},
      {{repeat("m", 129)}, std::nullopt},
      {thirty_three, std::nullopt},
      {forty_of_thirty_two, first_thirty_two},
  };
  for (const auto& row : rows) {
    const auto got = edu_gateway::providers::models(row.input);
    if (row.gives) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *row.gives);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, "EDU_INVALID_INPUT");
    }
  }
}

TEST(ProviderRules, ApiKeyIsTrimmedPrintableAscii) {
  // White space, a line break too, goes from the ends; what is left must be 1 to 1024 printable
  // ASCII characters without a space inside.
  run("api_key",
      [](const std::string& t) -> Expected<std::string> {
        // api_key gives a secret type, so the lambda takes the text out with expose() to let run()
        // compare plain strings.
        auto key = api_key(t);
        if (!key) return std::unexpected(key.error());
        return std::string(key->expose());
      },
      {
          {"  sk-abc123\n", "sk-abc123"},
          {repeat("k", 1024), repeat("k", 1024)},
          {repeat("k", 1025), std::nullopt},
          {"sk abc", std::nullopt},
          {"", std::nullopt},
          {" \t ", std::nullopt},
          {"sk-\xC3\xA9", std::nullopt},
          {"sk-\x7f", std::nullopt},
      });
}

TEST(ProviderRules, BaseUrlIsHttpsOrLoopbackHttpSerialisedWithoutTrailingSlash) {
  const std::string at_limit = "https://example.com/" + repeat("p", 512 - 20);
  ASSERT_EQ(at_limit.size(), 512u);
  run("base_url", [](const std::string& t) { return base_url(t); },
      {
          {"https://api.example.com/v1", "https://api.example.com/v1"},
          {"  https://api.example.com/v1  ", "https://api.example.com/v1"},
          {"https://api.example.com/v1///", "https://api.example.com/v1"},
          {"https://api.example.com", "https://api.example.com"},
          {"https://api.example.com/", "https://api.example.com"},
          {"HTTPS://API.Example.COM/V1", "https://api.example.com/V1"},
          {"https://api.example.com:443/v1", "https://api.example.com/v1"},
          {"https://api.example.com:8443/v1", "https://api.example.com:8443/v1"},
          {"https://example.com/a/../b/./c", "https://example.com/b/c"},
          {"https://example.com/a b", "https://example.com/a%20b"},
          {"https://b\xC3\xBC"
           "cher.example/v1",
           "https://xn--bcher-kva.example/v1"},
          {"https://[2001:DB8:0:0::1]/v1", "https://[2001:db8::1]/v1"},
          {"http://localhost:11434/v1", "http://localhost:11434/v1"},
          {"http://LOCALHOST:3000/", "http://localhost:3000"},
          {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
          {"http://127.0.0.1", "http://127.0.0.1"},
          {at_limit, at_limit},
          {at_limit + "p", std::nullopt},
          // http only for the two loopback names
          {"http://[::1]:8080", std::nullopt},
          {"http://127.0.0.2", std::nullopt},
          {"http://example.com", std::nullopt},
          {"ftp://example.com", std::nullopt},
          {"file:///etc/passwd", std::nullopt},
          // user info, query and fragment
          {"https://user@example.com", std::nullopt},
          {"https://:secret@example.com", std::nullopt},
          {"https://example.com/v1?", std::nullopt},
          {"https://example.com/v1?x=1", std::nullopt},
          {"https://example.com/v1#", std::nullopt},
          {"https://example.com/v1#top", std::nullopt},
          // characters, checked before trimming
          {"https://example.com/v1\n", std::nullopt},
          {"\thttps://example.com", std::nullopt},
          {"https://example.com/{model}", std::nullopt},
          // not an absolute URL with a host
          {"api.example.com/v1", std::nullopt},
          {"/v1", std::nullopt},
          {"https://", std::nullopt},
          {"https://exa mple.com", std::nullopt},
          {"https://example.com:99999", std::nullopt},
          {"", std::nullopt},
      });
}

TEST(ProviderRules, SlotIdsAreCustomOneToEight) {
  // The order counts as well as the names: a new provider is expected to get the lowest free id of
  // this list.
  EXPECT_EQ(slot_ids(), (std::vector<std::string>{"custom-1", "custom-2", "custom-3", "custom-4", "custom-5",
                                                  "custom-6", "custom-7", "custom-8"}));
}

// ---- The record's JSON form ----

const char* const base_object = R"("id": "custom-1", "name": "N", "protocol": "openai",
                                   "baseUrl": "https://x.example", "models": ["m"])";

// extra is pasted after the last base member, so it is empty or starts with a comma. Malformed
// JSON throws from parse and fails the test; a record that decode refuses gives an empty result,
// without the reason.
std::optional<Provider> read_provider(const std::string& extra) {
  const auto value = nlohmann::json::parse("{" + std::string(base_object) + extra + "}");
  auto got = support::json::decode<Provider>(value);
  if (!got) return std::nullopt;
  return *got;
}

TEST(ProviderRecord, KindIsReadFromKindAndVendor) {
  struct Row {
    std::string extra;
    std::optional<Kind> kind;  // none: unreadable
  };
  // A missing or null kind reads as Api. A known vendor next to "api" is ignored, whereas
  // "coding-plan" needs one in its exact spelling. An unknown member such as "extra" does not make
  // the record unreadable.
  const std::vector<Row> rows = {
      {"", Kind(Kind::Api{})},
      {R"(, "kind": null)", Kind(Kind::Api{})},
      {R"(, "kind": "api", "vendor": "kimi-code")", Kind(Kind::Api{})},
      {R"(, "kind": "coding-plan", "vendor": "kimi-code-intl")", Kind(Kind::CodingPlan{Vendor::kimi_code_intl})},
      {R"(, "kind": "coding-plan", "vendor": "openai-chatgpt", "extra": 1)",
       Kind(Kind::CodingPlan{Vendor::openai_chatgpt})},
      {R"(, "kind": "coding-plan")", std::nullopt},
      {R"(, "kind": "coding-plan", "vendor": null)", std::nullopt},
      {R"(, "kind": "plan", "vendor": "kimi-code")", std::nullopt},
      {R"(, "kind": "coding-plan", "vendor": "Kimi-Code")", std::nullopt},
      {R"(, "kind": "coding-plan", "vendor": "kimi_code")", std::nullopt},
      {R"(, "kind": 1)", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = read_provider(row.extra);
    if (row.kind) {
      ASSERT_TRUE(got.has_value()) << row.extra;
      EXPECT_EQ(got->kind, *row.kind) << row.extra;
    } else {
      EXPECT_FALSE(got.has_value()) << row.extra;
    }
  }
}

TEST(ProviderRecord, RequiredMembersAndProtocolAreChecked) {
  // The first five texts leave out one required member each; the others have a wrong-case
  // protocol, a number among the models and an array for the record. "u" and an empty models list
  // are not what fails: decoding does not apply the input rules for URLs and models.
  for (const char* text : {
           R"({"name": "N", "protocol": "openai", "baseUrl": "u", "models": []})",
           R"({"id": "a", "protocol": "openai", "baseUrl": "u", "models": []})",
           R"({"id": "a", "name": "N", "baseUrl": "u", "models": []})",
           R"({"id": "a", "name": "N", "protocol": "openai", "models": []})",
           R"({"id": "a", "name": "N", "protocol": "openai", "baseUrl": "u"})",
           R"({"id": "a", "name": "N", "protocol": "OpenAI", "baseUrl": "u", "models": []})",
           R"({"id": "a", "name": "N", "protocol": "openai", "baseUrl": "u", "models": [1]})",
           R"(["a"])",
       }) {
    EXPECT_FALSE(support::json::decode<Provider>(nlohmann::json::parse(text)).has_value()) << text;
  }
}

TEST(ProviderRecord, WritesMembersInDeclaredOrderAndDropsUnknownOnes) {
  const auto read = read_provider(R"(, "note": "kept out")");
  ASSERT_TRUE(read.has_value());
  // ordered_json keeps members in the order they are written; the plain json type would sort them
  // by name and put "baseUrl" first.
  EXPECT_EQ(
      nlohmann::ordered_json(*read).dump(),
      R"({"id":"custom-1","name":"N","protocol":"openai","baseUrl":"https://x.example","models":["m"],"kind":"api"})");

  Provider plan = *read;
  plan.protocol = Protocol::anthropic;
  plan.kind = Kind::CodingPlan{Vendor::bigmodel_coding};
  // A coding plan adds "vendor" after "kind"; an Api record has no such member.
  EXPECT_EQ(nlohmann::ordered_json(plan).dump(),
            R"({"id":"custom-1","name":"N","protocol":"anthropic","baseUrl":"https://x.example","models":["m"],)"
            R"("kind":"coding-plan","vendor":"bigmodel-coding"})");
}

}  // namespace
