// The student's provider store: its three files, ids, keys and failures.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "edu-gateway/src/providers/providers.hpp"
#include "support/json.hpp"
#include "tests/gateway_providers/student_dir.hpp"

namespace {
using namespace edu_gateway;
using namespace edu_gateway::providers;
using gateway_providers_test::StudentDir;
using plans::Vendor;
namespace fs = std::filesystem;

// The next search starts behind the inserted text, so a replacement that contains the searched
// text is not replaced again. from must not be empty, since empty text is found at each position
// and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Input for a custom API, with plan left empty. Without an id the store treats the input as a new
// provider and picks a slot; with an id it edits that provider.
ProviderInput custom(std::string name, std::string url, std::vector<std::string> models,
                     Protocol protocol = Protocol::openai, std::optional<std::string> id = std::nullopt) {
  return ProviderInput{.id = std::move(id),
                       .name = std::move(name),
                       .base_url = std::move(url),
                       .models = std::move(models),
                       .plan = std::nullopt,
                       .protocol = protocol};
}

ProviderInput plan(Vendor vendor, std::vector<std::string> models, Protocol protocol = Protocol::openai,
                   std::optional<std::string> id = std::nullopt) {
  return ProviderInput{.id = std::move(id),
                       .name = "Plan",
                       .base_url = "",
                       .models = std::move(models),
                       .plan = vendor,
                       .protocol = protocol};
}

std::optional<support::Secret> key(const char* text) { return support::Secret(text); }

// Each test gets a fresh student folder and a store on it. dir stands before store because the
// store's initialiser takes its root. The file helpers read from disk at each call, so they show
// what was written and not what the store may hold in memory.
class StoreTest : public ::testing::Test {
 protected:
  StudentDir dir;
  Store store{dir.root(), "ovedu"};

  std::string providers_file() const { return StudentDir::read(store.providers_path()); }
  std::string engine_file() const { return StudentDir::read(store.engine_path()); }
  std::string auth_file() const { return StudentDir::read(store.credentials_path()); }
};

struct ProviderRefusal {
  const char* text;
  std::string refusal;  // "" read
};

// A saved provider's members in their order, in the JSON library's words; its
// kind is checked after them.
TEST(ProviderRecord, RefusalsInMemberOrderThenTheKind) {
  // The expected texts begin like the JSON library's own exceptions: 302 for a wrong type, 403 for
  // a missing key, and 501 here for the record's own checks.
  const std::string type = "[json.exception.type_error.302] ";
  const std::string other = "[json.exception.other_error.501] ";
  // The texts grow one member at a time, so each refusal shows how far the reading had got: with a
  // null name and no protocol, the name is reported. An unknown vendor is refused even beside
  // "api", where a known one is ignored. In the last case a null kind and an extra member both
  // pass.
  const ProviderRefusal cases[] = {
      {"3", type + "a provider must be an object"},
      {"{}", "[json.exception.out_of_range.403] key 'id' not found"},
      {R"({"id":1})", type + "type must be string, but is number"},
      {R"({"id":"a","name":null})", type + "type must be string, but is null"},
      {R"({"id":"a","name":"n","protocol":"grpc"})", other + "protocol must be \"openai\" or \"anthropic\""},
      {R"({"id":"a","name":"n","protocol":"openai","baseUrl":"u","models":"m"})",
       type + "type must be array, but is string"},
      {R"({"id":"a","name":"n","protocol":"openai","baseUrl":"u","models":["m",1]})",
       type + "type must be string, but is number"},
      {R"({"id":"a","name":"n","protocol":"openai","baseUrl":"u","models":[],"kind":5})",
       type + "type must be string, but is number"},
      {R"({"id":"a","name":"n","protocol":"openai","baseUrl":"u","models":[],"kind":"coding-plan"})",
       other + "a coding plan needs a vendor"},
      {R"({"id":"a","name":"n","protocol":"openai","baseUrl":"u","models":[],"kind":"other","vendor":"zai-coding"})",
       other + "unknown provider kind \"other\""},
      {R"({"id":"a","name":"n","protocol":"openai","baseUrl":"u","models":[],"kind":"api","vendor":"nobody"})",
       other + "unknown vendor"},
      {R"({"id":"a","name":"n","protocol":"openai","baseUrl":"u","models":[],"kind":null,"extra":1})", ""},
  };
  for (const auto& c : cases) {
    // The record is wrapped in a list, the way the providers file holds it, and the refusal text
    // must carry no position in that list.
    const auto read =
        support::json::decode<std::vector<Provider>>(support::json::Json::array({support::json::Json::parse(c.text)}));
    EXPECT_EQ(read ? std::string() : read.error(), c.refusal) << c.text;
  }
}

TEST_F(StoreTest, PathsLieUnderTheStudentRoot) {
  EXPECT_EQ(store.providers_path(), dir.root() / "config" / "edu" / "providers.json");
  EXPECT_EQ(store.engine_path(), dir.root() / "config" / "edu" / "ridavavoviz.json");
  EXPECT_EQ(store.credentials_path(), dir.root() / "data" / "ovedu" / "auth.json");
  EXPECT_TRUE(fs::is_empty(dir.root())) << "building a store touches no file";
}

TEST_F(StoreTest, FilesAfterSyncSaveSecondSaveRemoveAndSyncAgain) {
  // A new student: sync creates both files, owner-only, in owner-only folders.
  ASSERT_TRUE(store.list().has_value());
  EXPECT_TRUE(store.list()->empty());
  ASSERT_TRUE(store.sync().has_value());
  // Whole files are compared as text throughout this test, so the two-space indent and the missing
  // line break at the end are part of what is checked.
  EXPECT_EQ(providers_file(), "{\n  \"providers\": []\n}");
  EXPECT_EQ(engine_file(), "{\n  \"$schema\": \"https://orvella.app/config.json\",\n  \"provider\": {}\n}");
  // Sync does not make the keys file; it is missing until a key is saved or a provider removed.
  EXPECT_FALSE(fs::exists(store.credentials_path()));
  EXPECT_EQ(StudentDir::mode(store.providers_path()), 0600u);
  EXPECT_EQ(StudentDir::mode(store.engine_path()), 0600u);
  EXPECT_EQ(StudentDir::mode(dir.root() / "config"), 0700u);
  EXPECT_EQ(StudentDir::mode(dir.root() / "config" / "edu"), 0700u);

  // A custom API with a key.
  const auto first =
      store.save(custom(" Mine ", " http://127.0.0.1:9/v1/ ", {"claude-x"}, Protocol::anthropic), key("  sk-one  "));
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(first->id, "custom-1");
  EXPECT_EQ(providers_file(), R"({
  "providers": [
    {
      "id": "custom-1",
      "name": "Mine",
      "protocol": "anthropic",
      "baseUrl": "http://127.0.0.1:9/v1",
      "models": [
        "claude-x"
      ],
      "kind": "api"
    }
  ]
})");
  EXPECT_EQ(auth_file(), R"({
  "custom-1": {
    "key": "sk-one",
    "type": "api"
  }
})");
  EXPECT_EQ(StudentDir::mode(store.credentials_path()), 0600u);
  EXPECT_EQ(StudentDir::mode(dir.root() / "data"), 0700u);
  EXPECT_EQ(StudentDir::mode(dir.root() / "data" / "ovedu"), 0700u);
  // The engine entry is derived from the record: the model id serves as map key, as "name" and in
  // the whitelist, the base URL appears as "api" and again under "options", and "npm" is the
  // anthropic package for this anthropic record. The key is not part of it.
  const std::string custom_entry = R"(    "custom-1": {
      "api": "http://127.0.0.1:9/v1",
      "env": [],
      "models": {
        "claude-x": {
          "attachment": false,
          "limit": {
            "context": 128000,
            "output": 16000
          },
          "name": "claude-x",
          "reasoning": false,
          "temperature": true,
          "tool_call": true
        }
      },
      "name": "Mine",
      "npm": "@ai-sdk/anthropic",
      "options": {
        "baseURL": "http://127.0.0.1:9/v1"
      },
      "whitelist": [
        "claude-x"
      ]
    })";
  EXPECT_EQ(engine_file(),
            "{\n  \"$schema\": \"https://orvella.app/config.json\",\n  \"provider\": {\n" + custom_entry + "\n  }\n}");

  // A browser sign-in plan, saved without a key: no "auth.json" change.
  const auto second = store.save(plan(Vendor::openai_chatgpt, {"gpt-5"}), std::nullopt);
  // No key is needed here because openai_chatgpt signs in through the browser; a new API-key plan
  // saved this way is refused.
  ASSERT_TRUE(second.has_value()) << second.error().code;
  EXPECT_EQ(second->id, "custom-2");
  const std::string chatgpt = plans::endpoint(Vendor::openai_chatgpt, Protocol::openai)->base_url;
  const std::string plan_provider = replace_all(R"(    {
      "id": "custom-2",
      "name": "Plan",
      "protocol": "openai",
      "baseUrl": "CHATGPT",
      "models": [
        "gpt-5"
      ],
      "kind": "coding-plan",
      "vendor": "openai-chatgpt"
    })",
                                                "CHATGPT", chatgpt);
  EXPECT_EQ(providers_file(), R"({
  "providers": [
    {
      "id": "custom-1",
      "name": "Mine",
      "protocol": "anthropic",
      "baseUrl": "http://127.0.0.1:9/v1",
      "models": [
        "claude-x"
      ],
      "kind": "api"
    },
)" + plan_provider + "\n  ]\n}");
  // Unlike a custom API, the plan entry has a "plan" object and no "whitelist".
  const std::string plan_entry = replace_all(R"(    "custom-2": {
      "api": "CHATGPT",
      "env": [],
      "models": {
        "gpt-5": {
          "attachment": false,
          "limit": {
            "context": 128000,
            "output": 16000
          },
          "name": "gpt-5",
          "reasoning": false,
          "temperature": true,
          "tool_call": true
        }
      },
      "name": "Plan",
      "npm": "@ai-sdk/openai",
      "options": {
        "baseURL": "CHATGPT"
      },
      "plan": {
        "batchAllowed": false,
        "vendor": "openai-chatgpt"
      }
    })",
                                             "CHATGPT", chatgpt);
  EXPECT_EQ(engine_file(), "{\n  \"$schema\": \"https://orvella.app/config.json\",\n  \"provider\": {\n" +
                               custom_entry + ",\n" + plan_entry + "\n  }\n}");
  // Still just the first provider's entry: a save without a key leaves the keys file as it was.
  EXPECT_EQ(auth_file(), "{\n  \"custom-1\": {\n    \"key\": \"sk-one\",\n    \"type\": \"api\"\n  }\n}");

  // Removing the first provider drops its key too.
  ASSERT_TRUE(store.remove("custom-1").has_value());
  EXPECT_EQ(providers_file(), "{\n  \"providers\": [\n" + plan_provider + "\n  ]\n}");
  EXPECT_EQ(engine_file(),
            "{\n  \"$schema\": \"https://orvella.app/config.json\",\n  \"provider\": {\n" + plan_entry + "\n  }\n}");
  EXPECT_EQ(auth_file(), "{}");

  // Sync rewrites the same two files and leaves "auth.json" alone.
  const auto before = dir.snapshot();
  ASSERT_TRUE(store.sync().has_value());
  EXPECT_EQ(dir.snapshot(), before);
  for (const auto& [path, text] : before) EXPECT_EQ(text.find("sk-one"), std::string::npos) << path;
}

TEST_F(StoreTest, ListReportsUsableCredentialsByEntryType) {
  // Planted by hand to have states that save() would not make: records without "kind", which read
  // as Api, and an unknown member beside the list, which is ignored.
  StudentDir::plant(store.providers_path(), R"({"providers": [
    {"id": "custom-1", "name": "A", "protocol": "openai", "baseUrl": "https://a.example", "models": ["m"]},
    {"id": "custom-2", "name": "B", "protocol": "openai", "baseUrl": "https://b.example", "models": ["m"]},
    {"id": "custom-3", "name": "C", "protocol": "openai", "baseUrl": "https://c.example", "models": ["m"]},
    {"id": "custom-4", "name": "D", "protocol": "openai", "baseUrl": "https://d.example", "models": ["m"]},
    {"id": "custom-5", "name": "E", "protocol": "openai", "baseUrl": "https://e.example", "models": ["m"]},
    {"id": "custom-6", "name": "F", "protocol": "openai", "baseUrl": "https://f.example", "models": ["m"]}
  ], "other": true})");
  // One entry for each verdict. An api entry counts with a non-empty key, an oauth entry with a
  // non-empty refresh token; the type "other" does not count though it has a key, and custom-6 has
  // no entry at all.
  StudentDir::plant(store.credentials_path(), R"({
    "custom-1": {"type": "api", "key": "k1"},
    "custom-2": {"type": "api", "key": ""},
    "custom-3": {"type": "oauth", "refresh": "r", "access": "a", "expires": 12},
    "custom-4": {"type": "oauth", "refresh": ""},
    "custom-5": {"type": "other", "key": "k5"}
  })");
  const auto listed = store.list();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& l : *listed) got.emplace_back(l.provider.id, l.has_key);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"custom-1", true},
                                                            {"custom-2", false},
                                                            {"custom-3", true},
                                                            {"custom-4", false},
                                                            {"custom-5", false},
                                                            {"custom-6", false}}));

  // The stored key is the "key" text whatever the type, an empty one too.
  struct Row {
    const char* id;
    std::optional<std::string> key;
  };
  // stored_key does not judge usability as has_key does: custom-2 gives an empty text though it
  // has no usable key, custom-5 gives "k5" though its type does not count, and the oauth entry,
  // having no "key", gives none. An id without an entry gives none too, not a failure.
  for (const Row& row : {Row{"custom-1", "k1"}, Row{"custom-2", ""}, Row{"custom-3", std::nullopt},
                         Row{"custom-5", "k5"}, Row{"custom-9", std::nullopt}}) {
    const auto stored = store.stored_key(row.id);
    ASSERT_TRUE(stored.has_value()) << row.id;
    ASSERT_EQ(stored->has_value(), row.key.has_value()) << row.id;
    if (row.key) {
      EXPECT_EQ((*stored)->expose(), *row.key) << row.id;
    }
  }
}

TEST_F(StoreTest, EightSlotsThenTheLimitAndAFreedSlotIsReused) {
  for (int i = 1; i <= 8; ++i) {
    const auto saved = store.save(custom("P" + std::to_string(i), "https://p.example", {"m"}), key("k"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->id, "custom-" + std::to_string(i));
  }
  const auto before = dir.snapshot();
  const auto ninth = store.save(custom("P9", "https://p.example", {"m"}), key("k"));
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().code, "EDU_PROVIDER_LIMIT");
  // The key given with the ninth provider must not reach the keys file either, so the limit has to
  // be checked before the first write.
  EXPECT_EQ(dir.snapshot(), before);

  ASSERT_TRUE(store.remove("custom-3").has_value());
  const auto again = store.save(custom("New", "https://p.example", {"m"}), key("k"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, "custom-3");
  const auto listed = store.list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 8u);
  // Index 2 is the place of custom-3: the list is in slot order, so the new provider goes between
  // custom-2 and custom-4 and not to the end.
  EXPECT_EQ((*listed)[2].provider.name, "New");
}

TEST_F(StoreTest, EditingKeepsThePlaceAndTouchesTheKeyOnlyWhenGiven) {
  ASSERT_TRUE(store.save(custom("One", "https://one.example", {"m"}), key("k1")).has_value());
  ASSERT_TRUE(store.save(custom("Two", "https://two.example", {"m"}), key("k2")).has_value());
  ASSERT_TRUE(store.save(custom("Three", "https://three.example", {"m"}), key("k3")).has_value());
  // The local service replaced the second key by a sign-in of its own.
  StudentDir::plant(store.credentials_path(), R"({"custom-1": {"key": "k1", "type": "api"},
    "custom-2": {"type": "oauth", "refresh": "r2", "access": "a2", "expires": 7},
    "custom-3": {"key": "k3", "type": "api"}})");

  // An id in the input makes this an edit, and no key means the stored credentials stay, even an
  // oauth entry the store did not write.
  const auto edited =
      store.save(custom("Two again", "https://two.example/v2", {"n"}, Protocol::openai, "custom-2"), std::nullopt);
  ASSERT_TRUE(edited.has_value());
  const auto listed = store.list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].provider.name, "Two again");
  EXPECT_EQ((*listed)[1].provider.base_url, "https://two.example/v2");
  const std::string untouched = auth_file();
  EXPECT_NE(untouched.find("\"access\": \"a2\""), std::string::npos) << untouched;

  ASSERT_TRUE(
      store.save(custom("Two", "https://two.example", {"m"}, Protocol::openai, "custom-2"), key("k2-new")).has_value());
  // The new key replaces the whole entry: type, refresh token, access token and expiry of the
  // sign-in are gone. The neighbours keep their values, though the planted text is rewritten with
  // the usual indent.
  EXPECT_EQ(auth_file(), R"({
  "custom-1": {
    "key": "k1",
    "type": "api"
  },
  "custom-2": {
    "key": "k2-new",
    "type": "api"
  },
  "custom-3": {
    "key": "k3",
    "type": "api"
  }
})");
}

TEST_F(StoreTest, RefusedChangesWriteNothing) {
  ASSERT_TRUE(store.save(custom("One", "https://one.example", {"m"}), key("k1")).has_value());
  const auto before = dir.snapshot();
  struct Row {
    const char* what;
    std::function<Expected<void>()> change;
    const char* code;
  };
  // Builds a change to run later. The input and the key are captured by value because the
  // arguments are gone when the loop calls it; the saved provider is dropped so that saves and
  // removes share one result type.
  const auto saving = [this](ProviderInput input, std::optional<support::Secret> k) {
    return [this, input, k]() -> Expected<void> {
      auto r = store.save(input, k);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const std::vector<Row> rows = {
      {"new custom API without a key", saving(custom("N", "https://n.example", {"m"}), std::nullopt),
       "EDU_INVALID_INPUT"},
      {"new API-key plan without a key", saving(plan(Vendor::kimi_code, {"m"}), std::nullopt), "EDU_INVALID_INPUT"},
      {"unknown id", saving(custom("N", "https://n.example", {"m"}, Protocol::openai, "custom-5"), key("k")),
       "EDU_INVALID_INPUT"},
      {"bad name", saving(custom("{N}", "https://n.example", {"m"}), key("k")), "EDU_INVALID_INPUT"},
      {"bad base URL", saving(custom("N", "http://n.example", {"m"}), key("k")), "EDU_INVALID_INPUT"},
      {"bad models", saving(custom("N", "https://n.example", {}), key("k")), "EDU_INVALID_INPUT"},
      {"bad key", saving(custom("N", "https://n.example", {"m"}), key("k k")), "EDU_INVALID_INPUT"},
      {"foreign plan endpoint",
       saving(
           [] {
             auto p = plan(Vendor::kimi_code, {"m"});
             p.base_url = "https://n.example";
             return p;
           }(),
           key("k")),
       "EDU_PLAN_ENDPOINT"},
      {"plan without an anthropic endpoint",
       saving(plan(Vendor::openai_chatgpt, {"m"}, Protocol::anthropic), std::nullopt), "EDU_PLAN_ENDPOINT"},
      {"remove unknown id", [this] { return store.remove("custom-7"); }, "EDU_INVALID_INPUT"},
  };
  for (const auto& row : rows) {
    const auto got = row.change();
    ASSERT_FALSE(got.has_value()) << row.what;
    EXPECT_EQ(got.error().code, row.code) << row.what;
    EXPECT_EQ(dir.snapshot(), before) << row.what;
  }
}

TEST_F(StoreTest, UnreadableProvidersFileFailsEveryOperation) {
  // One cause each: a bare list, a missing "providers" member, a coding plan without a vendor, a
  // repeated "providers" member and text that is no JSON. A single unreadable record fails the
  // whole file; if it were skipped instead, a later save would write the list back without it.
  for (
      const char* text : {
          R"([{"id": "custom-1", "name": "A", "protocol": "openai", "baseUrl": "https://a.example", "models": ["m"]}])",
          R"({"list": []})",
          R"({"providers": [{"id": "custom-1", "name": "A", "protocol": "openai", "baseUrl": "https://a.example",
               "models": ["m"], "kind": "coding-plan"}]})",
          R"({"providers": [], "providers": []})",
          "not json",
      }) {
    StudentDir::plant(store.providers_path(), text);
    const auto before = dir.snapshot();
    EXPECT_EQ(store.list().error().code, "EDU_INTERNAL") << text;
    EXPECT_EQ(store.save(custom("N", "https://n.example", {"m"}), key("k")).error().code, "EDU_INTERNAL") << text;
    EXPECT_EQ(store.remove("custom-1").error().code, "EDU_INTERNAL") << text;
    EXPECT_EQ(store.sync().error().code, "EDU_INTERNAL") << text;
    // The damaged file is left byte for byte, so its content can still be recovered by hand.
    EXPECT_EQ(dir.snapshot(), before) << text;
  }
}

TEST_F(StoreTest, UnreadableCredentialsFile) {
  ASSERT_TRUE(store.save(custom("One", "https://one.example", {"m"}), key("k1")).has_value());
  // A list, a cut-off object and a bare string: the keys file must be a JSON object. The planted
  // text outlives its round, since the save at the end of the loop gives no key and so leaves the
  // file alone.
  for (const char* text : {"[]", "{\"custom-1\": ", "\"text\""}) {
    StudentDir::plant(store.credentials_path(), text);
    const auto before = dir.snapshot();
    EXPECT_EQ(store.list().error().code, "EDU_INTERNAL") << text;
    EXPECT_EQ(store.stored_key("custom-1").error().code, "EDU_INTERNAL") << text;
    // The providers file is fine here, yet the save fails before writing it: the keys come first,
    // and a new one cannot be merged into an unreadable file.
    EXPECT_EQ(store.save(custom("N", "https://n.example", {"m"}), key("k")).error().code, "EDU_INTERNAL") << text;
    EXPECT_EQ(dir.snapshot(), before) << text;
    // A save without a key does not read it.
    EXPECT_TRUE(store.save(custom("One", "https://one.example", {"m"}, Protocol::openai, "custom-1"), std::nullopt)
                    .has_value());
  }
  // A remove takes the provider out of both files and then answers the failure.
  const auto removed = store.remove("custom-1");
  // The keys file is still the broken text from the last round, so the third step of the remove
  // fails after the first two have been written.
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, "EDU_INTERNAL");
  EXPECT_EQ(providers_file(), "{\n  \"providers\": []\n}");
  EXPECT_EQ(engine_file(), "{\n  \"$schema\": \"https://orvella.app/config.json\",\n  \"provider\": {}\n}");
}

TEST_F(StoreTest, RemovingWithoutCredentialsFileCreatesAnEmptyObject) {
  ASSERT_TRUE(store.save(plan(Vendor::openai_chatgpt, {"m"}), std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(store.credentials_path()));
  ASSERT_TRUE(store.remove("custom-1").has_value());
  // A remove writes the keys file even when there was none to take a key from, with the same
  // owner-only mode as a save.
  EXPECT_EQ(auth_file(), "{}");
  EXPECT_EQ(StudentDir::mode(store.credentials_path()), 0600u);
}

TEST_F(StoreTest, ProvidersWithForeignIdsSortBeforeTheSlots) {
  // custom-2 comes first in the planted file and "imported" is no slot id, so the order checked
  // below is not the one the file started with.
  StudentDir::plant(store.providers_path(), R"({"providers": [
    {"id": "custom-2", "name": "B", "protocol": "openai", "baseUrl": "https://b.example", "models": ["m"]},
    {"id": "imported", "name": "I", "protocol": "openai", "baseUrl": "https://i.example", "models": ["m"]}
  ]})");
  ASSERT_TRUE(store.save(custom("A", "https://a.example", {"m"}), key("k")).has_value());
  const auto listed = store.list();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& l : *listed) ids.push_back(l.provider.id);
  // The new provider took custom-1, the lowest free slot; an id outside the slots takes none and
  // sorts ahead of them.
  EXPECT_EQ(ids, (std::vector<std::string>{"imported", "custom-1", "custom-2"}));
}

// ---- Writes that fail ----

std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().ends_with(".tmp")) out.push_back(entry.path().filename().string());
  return out;
}

TEST(PrivateWrite, WriteCutOffHalfWayKeepsTheOldFileAndLeavesNoTemporaryFile) {
  StudentDir dir;
  const fs::path target = dir.root() / "data" / "ovedu" / "auth.json";
  ASSERT_TRUE(private_write(target, "{\"old\": 1}").has_value());
  const std::string secret_text = "{\"custom-1\": {\"key\": \"" + std::string(64 * 1024, 'k') + "\"}}";

  // The file-size limit makes the write stop after 4 KiB with EFBIG.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write return the error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers the soft limit alone; the hard limit stays, so an ordinary user can raise it again
  // afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the handler are back: an ASSERT that failed
  // here would return with both still changed and spoil the tests that follow in this process.
  const auto written = private_write(target, secret_text);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "EDU_INTERNAL");
  EXPECT_EQ(written.error().message.find("kkkk"), std::string::npos);
  EXPECT_EQ(StudentDir::read(target), "{\"old\": 1}");
  EXPECT_TRUE(temporary_files(target.parent_path()).empty());
}

TEST(PrivateWrite, FailedRenameLeavesNoTemporaryFile) {
  StudentDir dir;
  const fs::path target = dir.root() / "config" / "edu" / "providers.json";
  fs::create_directories(target / "in-the-way");  // a folder that cannot be replaced by a file
  const auto written = private_write(target, "{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "EDU_INTERNAL");
  EXPECT_TRUE(fs::is_directory(target / "in-the-way"));
  EXPECT_TRUE(temporary_files(target.parent_path()).empty());
}

TEST(PrivateWrite, ReadOnlyFolderKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  StudentDir dir;
  const fs::path folder = dir.root() / "config" / "edu";
  ASSERT_TRUE(private_write(folder / "providers.json", "old").has_value());
  // Replaces the folder's mode by read and search for the owner, so a new file cannot be made in
  // it although the old one can still be read.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const auto written = private_write(folder / "providers.json", "new");
  // Put back before the first assertion, because a failed ASSERT returns at once and would leave a
  // folder whose entries its owner cannot delete.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(StudentDir::read(folder / "providers.json"), "old");
  EXPECT_TRUE(temporary_files(folder).empty());
}

TEST(PrivateWrite, NeverWritesThroughALink) {
  StudentDir dir;
  const fs::path elsewhere = dir.root() / "elsewhere.json";
  StudentDir::plant(elsewhere, "untouched");
  const fs::path target = dir.root() / "data" / "ovedu" / "auth.json";
  fs::create_directories(target.parent_path());
  fs::create_symlink(elsewhere, target);
  // The target is a link to an existing file. Writing through it would change elsewhere.json, and
  // a rename would replace the link; the write is refused, so both stay.
  const auto written = private_write(target, "{\"custom-1\": {}}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "EDU_INTERNAL");
  EXPECT_EQ(StudentDir::read(elsewhere), "untouched");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_TRUE(temporary_files(target.parent_path()).empty());
}

// What is planted where the file's folders go: the file's own folder ends
// owner-only and this user's, a link is never followed, and folders above the
// ones it makes are left as they are.
TEST(PrivateWrite, TheFileGoesOnlyIntoAPrivateFolderOfThisUser) {
  struct Row {
    const char* what;
    void (*plant)(const fs::path& root);
    const char* refused;  // the text after the refused folder's path; empty: written
    const char* refused_at;
    const char* left_mode_at;  // a folder whose mode is checked afterwards
    unsigned mode;
    bool needs_root = false;  // to give a folder to another user
  };
  // The first two rows are written: 0755 on the file's own folder is tightened to 0700, while 0755
  // on the folder above is left. The next two put a link at either level and are refused, and the
  // folder the link points to keeps its 0755. The last gives the folder to another user and is
  // refused with its mode unchanged.
  const Row rows[] = {
      {"its folder open to others",
       [](const fs::path& root) {
         fs::create_directories(root / "config" / "edu");
         ::chmod((root / "config" / "edu").c_str(), 0755);
       },
       "", "", "config/edu", 0700},
      {"a folder above open to others",
       [](const fs::path& root) {
         fs::create_directories(root / "config");
         ::chmod((root / "config").c_str(), 0755);
       },
       "", "", "config", 0755},
      {"its folder a link to a folder",
       [](const fs::path& root) {
         fs::create_directories(root / "config");
         fs::create_directories(root / "elsewhere");
         ::chmod((root / "elsewhere").c_str(), 0755);
         fs::create_directory_symlink(root / "elsewhere", root / "config" / "edu");
       },
       " is not a folder", "config/edu", "elsewhere", 0755},
      {"the folder above a link to a folder",
       [](const fs::path& root) {
         fs::create_directories(root / "elsewhere");
         ::chmod((root / "elsewhere").c_str(), 0755);
         fs::create_directory_symlink(root / "elsewhere", root / "config");
       },
       " is not a folder", "config", "elsewhere", 0755},
      {"its folder another user's",
       [](const fs::path& root) {
         fs::create_directories(root / "config" / "edu");
         ::chmod((root / "config" / "edu").c_str(), 0755);
         ASSERT_EQ(::chown((root / "config" / "edu").c_str(), 65534, 65534), 0);
       },
       " does not belong to this user", "config/edu", "config/edu", 0755, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needs_root && ::geteuid() != 0) continue;
    StudentDir dir;
    row.plant(dir.root());
    const fs::path target = dir.root() / "config" / "edu" / "providers.json";
    const auto written = private_write(target, "{}");
    if (std::string_view(row.refused).empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().message;
      EXPECT_EQ(StudentDir::read(target), "{}");
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().code, "EDU_INTERNAL");
      EXPECT_EQ(written.error().message, (dir.root() / row.refused_at).string() + row.refused);
      // The snapshot does not list the planted folders and links, so an empty map means that no
      // file was made.
      EXPECT_EQ(dir.snapshot(), (std::map<std::string, std::string>{})) << "nothing written";
    }
    EXPECT_EQ(StudentDir::mode(dir.root() / row.left_mode_at), row.mode);
  }
}

TEST(PrivateWrite, APathWithoutFolderIsRefused) {
  // A bare file name has an empty parent path, so there is no folder to check and the write is
  // refused, not sent to the working directory.
  EXPECT_EQ(private_write("auth.json", "{}").error().code, "EDU_INTERNAL");
}

// A writer that fails its n-th call and writes the others for real.
Store::Writer failing_write(int& calls, int fail_at) {
  // calls is held by reference, so the caller's counter has to outlive the writer and can be read
  // after the store call.
  return [&calls, fail_at](const fs::path& path, std::string_view bytes) -> Expected<void> {
    // Counts before comparing, so fail_at starts at 1 and the failed call is counted too.
    if (++calls == fail_at) return std::unexpected(error::EduError::make("EDU_INTERNAL", "injected"));
    return private_write(path, bytes);
  };
}

TEST(StoreFaults, AFailedStepKeepsTheLaterFilesAsTheyWere) {
  // A save writes "auth.json", "providers.json", then "ridavavoviz.json".
  struct Row {
    int fail_at;
    bool auth_changed, providers_changed, engine_changed;
  };
  // With a failure at call 2 the keys file already holds the new key while no provider names it;
  // the reverse, a listed provider whose given key was not stored, does not arise because the key
  // goes first. At call 3 the provider is saved and the engine file lags behind until it is
  // written again.
  for (const Row& row : {Row{1, false, false, false}, Row{2, true, false, false}, Row{3, true, true, false}}) {
    StudentDir dir;
    // A store with the normal writer makes all three files first, so the snapshot has something to
    // compare and at() below finds each path.
    Store plain(dir.root(), "ovedu");
    ASSERT_TRUE(plain.save(custom("One", "https://one.example", {"m"}), key("k1")).has_value());
    const auto before = dir.snapshot();
    int calls = 0;
    Store faulty(dir.root(), "ovedu", failing_write(calls, row.fail_at));
    const auto saved = faulty.save(custom("Two", "https://two.example", {"m"}), key("k2"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, "EDU_INTERNAL");
    const auto after = dir.snapshot();
    EXPECT_EQ(after.at("data/ovedu/auth.json") != before.at("data/ovedu/auth.json"), row.auth_changed) << row.fail_at;
    EXPECT_EQ(after.at("config/edu/providers.json") != before.at("config/edu/providers.json"), row.providers_changed)
        << row.fail_at;
    EXPECT_EQ(after.at("config/edu/ridavavoviz.json") != before.at("config/edu/ridavavoviz.json"), row.engine_changed)
        << row.fail_at;
    EXPECT_EQ(after.size(), before.size()) << "no temporary file is left";
  }
  // A remove writes "providers.json", "ridavavoviz.json", then "auth.json".
  for (const int fail_at : {1, 2, 3}) {
    StudentDir dir;
    Store plain(dir.root(), "ovedu");
    ASSERT_TRUE(plain.save(custom("One", "https://one.example", {"m"}), key("k1")).has_value());
    const auto before = dir.snapshot();
    int calls = 0;
    Store faulty(dir.root(), "ovedu", failing_write(calls, fail_at));
    ASSERT_FALSE(faulty.remove("custom-1").has_value());
    const auto after = dir.snapshot();
    // Call 1 writes this file, so it has changed just when the failure came later; the engine
    // file, written by call 2, needs fail_at 3.
    EXPECT_EQ(after.at("config/edu/providers.json") != before.at("config/edu/providers.json"), fail_at > 1);
    EXPECT_EQ(after.at("config/edu/ridavavoviz.json") != before.at("config/edu/ridavavoviz.json"), fail_at > 2);
    // The keys file is the last write, and each fail_at stops the remove at or before it, so the
    // old key is still there in all three rounds.
    EXPECT_EQ(after.at("data/ovedu/auth.json"), before.at("data/ovedu/auth.json"));
    EXPECT_EQ(calls, fail_at) << "nothing is written after the failed step";
  }
}

}  // namespace
