/*
 * Feeds JSON documents to the credential parser and checks the parsed fields or the refusal. Most
 * tests copy one valid document, change a single thing, and send it through read(), which
 * serialises it and calls the parser with a fixed gateway and a fixed clock. The parser separates
 * two kinds of fault: a broken rule refuses the whole document with a code, while an unusable
 * optional part is dropped and the rest kept. Identifier and time rules are also tested directly,
 * without a document around them.
 */
#include "edu-gateway/src/account/credential.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace {

using edu_gateway::Url;
using edu_gateway::credential::parse;
using edu_gateway::credential::parse_time;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The clock is pinned to 2029-06-01T00:00:00 UTC, so the expiry dates in 2030 stay in the future
// whenever the tests run. Adding 0s turns the day-precision value into one that counts seconds.
const auto now = std::chrono::sys_days{std::chrono::year{2029} / 6 / 1} + 0s;

// The result is dereferenced unchecked, so this address must always parse. Documents are compared
// with it by origin only: the valid one adds the path /v1 and still passes.
Url gateway() { return *Url::parse("https://gateway.example.edu"); }

// A document that passes every rule; each case changes one thing.
ordered_json valid_document() {
  // The session ends 24 hours and half a second after the key. Its time is written with a fraction
  // and a numeric offset and the key's with a plain Z, so both spellings are read in nearly every
  // test. Changing either time shifts the limits that the expiry cases lean on.
  return {
      {"gatewayBaseUrl", "https://gateway.example.edu/v1"},
      {"key", "gk-live-0123456789"},
      {"expiresAt", "2030-01-01T00:00:00Z"},
      {"sessionExpiresAt", "2030-01-02T00:00:00.5+00:00"},
      {"models", {"openai/gpt-6-luna", "anthropic/claude-sonnet-5.5"}},
      {"defaultModel", "openai/gpt-6-luna"},
      {"user",
       {{"id", "u-1"}, {"username", "ada_99"}, {"hasPassword", true}, {"inviteCode", "ABCD2345"}, {"invitesLeft", 3}}},
  };
}

// Takes raw text, because a repeated key, trailing text or a cut-off document cannot be expressed
// as an ordered_json value. Leaving out the user means that no particular user name is expected.
auto read(const std::string& text, std::optional<std::string_view> user = std::nullopt) {
  return parse(text, gateway(), user, now);
}
// Serialises the document and hands it to the text overload, so both routes reach the parser with
// the same gateway and clock.
auto read(const ordered_json& doc, std::optional<std::string_view> user = std::nullopt) {
  return read(doc.dump(), user);
}

TEST(CredentialParse, ReadsAValidDocumentWhole) {
  auto doc = valid_document();
  doc["images"] = {{"generate", "img/gen-1"}, {"edit", "img/edit-1"}};
  doc["services"] = {{"latex", true}, {"citation", false}};
  // The catalogue is built with array() so that the nested braces become a list holding one
  // object.
  doc["catalog"] = ordered_json::array({{{"id", "openai/gpt-6-luna"},
                                         {"name", "  Luna"},
                                         {"context", 2000},
                                         {"output", 1000},
                                         {"image", true},
                                         {"reasoning", false},
                                         {"attachment", true},
                                         {"api", "chat"}}});
  // A member the parser does not know must not cause a refusal.
  doc["unknown"] = {1, 2};
  auto c = read(doc, "ada_99");
  // Stops here on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(c) << c.error().code;
  EXPECT_EQ(c->key.expose(), "gk-live-0123456789");
  EXPECT_EQ(c->models, (std::vector<std::string>{"openai/gpt-6-luna", "anthropic/claude-sonnet-5.5"}));
  EXPECT_EQ(c->default_model, "openai/gpt-6-luna");
  // 2030-01-02T00:00:00.5 less 2030-01-01T00:00:00 gives 24h + 500ms, so the fraction must survive
  // parsing.
  EXPECT_EQ(c->session_expires_at - c->expires_at, 24h + 500ms);
  ASSERT_TRUE(c->images);
  EXPECT_EQ(c->images->edit, "img/edit-1");
  EXPECT_TRUE(c->latex);
  EXPECT_FALSE(c->citation);
  ASSERT_EQ(c->catalog.size(), 1u);
  // The two leading spaces are kept: a name is not trimmed.
  EXPECT_EQ(c->catalog.at("openai/gpt-6-luna").name, "  Luna");
  EXPECT_EQ(c->user.id, "u-1");
  EXPECT_TRUE(c->user.has_password);
  EXPECT_EQ(c->user.invite_code, "ABCD2345");
  EXPECT_EQ(c->user.invites_left, 3u);
}

// One way to break the valid document. The change edits a fresh copy in place, and the code is
// what the parser must answer with.
struct Refusal {
  const char* name;
  std::function<void(ordered_json&)> change;
  const char* code;
};

// Almost every fault shares one general code; an empty model list in an otherwise good document is
// the exception with its own. The name of a case appears only in failure messages.
TEST(CredentialParse, RefusesEachBrokenRuleWithItsCode) {
  const std::string key512(512, 'k');
  // Limits are probed one step outside. With the clock at 2029-06-01T00:00:00Z, a key that expired
  // a second earlier is refused, and so is one expiring at that very instant, so expiry must be
  // strictly later. A key ending at 00:00:01 outlives the session by half a second. The 33 models
  // are one id repeated, which shows that the count is taken before repeats are dropped.
  // 4294967296 is one more than 32 bits can hold. Braces around a single value make a one-element
  // array.
  const std::vector<Refusal> cases = {
      {"missing key", [](auto& d) { d.erase("key"); }, "EDU_INVALID_RESPONSE"},
      {"key of wrong type", [](auto& d) { d["key"] = 5; }, "EDU_INVALID_RESPONSE"},
      {"empty key", [](auto& d) { d["key"] = ""; }, "EDU_INVALID_RESPONSE"},
      {"key of 513 bytes", [](auto& d) { d["key"] = std::string(513, 'k'); }, "EDU_INVALID_RESPONSE"},
      {"key with a space", [](auto& d) { d["key"] = "gk live"; }, "EDU_INVALID_RESPONSE"},
      {"key with non-ASCII", [](auto& d) { d["key"] = "gk-\xC3\xA9"; }, "EDU_INVALID_RESPONSE"},
      {"other scheme", [](auto& d) { d["gatewayBaseUrl"] = "http://gateway.example.edu"; }, "EDU_INVALID_RESPONSE"},
      {"other host", [](auto& d) { d["gatewayBaseUrl"] = "https://other.example.edu"; }, "EDU_INVALID_RESPONSE"},
      {"other port", [](auto& d) { d["gatewayBaseUrl"] = "https://gateway.example.edu:8443"; }, "EDU_INVALID_RESPONSE"},
      {"opaque origin", [](auto& d) { d["gatewayBaseUrl"] = "file:///etc/gateway"; }, "EDU_INVALID_RESPONSE"},
      {"unparsable address", [](auto& d) { d["gatewayBaseUrl"] = "not a url"; }, "EDU_INVALID_RESPONSE"},
      {"time without offset", [](auto& d) { d["expiresAt"] = "2030-01-01T00:00:00"; }, "EDU_INVALID_RESPONSE"},
      {"impossible date", [](auto& d) { d["sessionExpiresAt"] = "2030-02-30T00:00:00Z"; }, "EDU_INVALID_RESPONSE"},
      {"expired key", [](auto& d) { d["expiresAt"] = "2029-05-31T23:59:59Z"; }, "EDU_INVALID_RESPONSE"},
      {"key expiring now", [](auto& d) { d["expiresAt"] = "2029-06-01T00:00:00Z"; }, "EDU_INVALID_RESPONSE"},
      {"key after session", [](auto& d) { d["expiresAt"] = "2030-01-02T00:00:01Z"; }, "EDU_INVALID_RESPONSE"},
      {"no models", [](auto& d) { d["models"] = ordered_json::array(); }, "EDU_NO_MODELS"},
      {"no models and a bad key",
       [](auto& d) {
         // Two faults at once: the general code wins, so EDU_NO_MODELS is not reported when the
         // key is bad too.
         d["models"] = ordered_json::array();
         d["key"] = "";
       },
       "EDU_INVALID_RESPONSE"},
      {"33 models with repeats", [](auto& d) { d["models"] = std::vector<std::string>(33, "m1"); },
       "EDU_INVALID_RESPONSE"},
      {"three-segment model", [](auto& d) { d["models"] = {"a/b/c"}; }, "EDU_INVALID_RESPONSE"},
      {"model of 129 bytes", [](auto& d) { d["models"] = {std::string(129, 'm')}; }, "EDU_INVALID_RESPONSE"},
      {"model not a string", [](auto& d) { d["models"] = {1}; }, "EDU_INVALID_RESPONSE"},
      {"missing user", [](auto& d) { d.erase("user"); }, "EDU_INVALID_RESPONSE"},
      {"user without inviteCode", [](auto& d) { d["user"].erase("inviteCode"); }, "EDU_INVALID_RESPONSE"},
      {"empty inviteCode", [](auto& d) { d["user"]["inviteCode"] = ""; }, "EDU_INVALID_RESPONSE"},
      {"empty user id", [](auto& d) { d["user"]["id"] = ""; }, "EDU_INVALID_RESPONSE"},
      {"user id with C1 control", [](auto& d) { d["user"]["id"] = "u\xC2\x85"; }, "EDU_INVALID_RESPONSE"},
      {"user name in capitals", [](auto& d) { d["user"]["username"] = "Ada_99"; }, "EDU_INVALID_RESPONSE"},
      {"user name with blanks", [](auto& d) { d["user"]["username"] = " ada_99 "; }, "EDU_INVALID_RESPONSE"},
      {"invitesLeft negative", [](auto& d) { d["user"]["invitesLeft"] = -1; }, "EDU_INVALID_RESPONSE"},
      {"invitesLeft fraction", [](auto& d) { d["user"]["invitesLeft"] = 2.5; }, "EDU_INVALID_RESPONSE"},
      {"invitesLeft above 32 bits", [](auto& d) { d["user"]["invitesLeft"] = 4294967296ull; }, "EDU_INVALID_RESPONSE"},
      {"defaultModel a number", [](auto& d) { d["defaultModel"] = 1; }, "EDU_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    // A new document for each case keeps one change from leaking into the next.
    auto doc = valid_document();
    c.change(doc);
    auto result = read(doc);
    // An accepted document ends the test here, because error() may only be read from a refusal.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
  }
}

// What a person trying a credential file by hand is told: the member at fault,
// never its value (the key is a secret).
TEST(CredentialParse, ExplainedRefusalNamesTheMemberAtFault) {
  // The reason is compared in full, so any change of wording in the parser has to be made here
  // too.
  struct Case {
    std::function<void(ordered_json&)> change;
    const char* reason;
  };
  // A missing or mistyped member reads as "needs" with the expected type, and a value out of
  // bounds as "must be" with the bounds. Members of the user object are named by their dotted
  // path, such as user.inviteCode.
  const std::vector<Case> cases = {
      {[](auto& d) { d.erase("key"); }, "needs \"key\" (a string)"},
      {[](auto& d) { d["key"] = "gk live"; }, "\"key\" must be 1 to 512 visible ASCII characters"},
      {[](auto& d) { d["gatewayBaseUrl"] = "https://other.example.edu"; },
       "\"gatewayBaseUrl\" is not on the configured gateway's origin"},
      {[](auto& d) { d["expiresAt"] = "2029-05-31T23:59:59Z"; }, "\"expiresAt\" has passed"},
      {[](auto& d) { d["expiresAt"] = "2030-01-02T00:00:01Z"; }, "\"expiresAt\" lies after \"sessionExpiresAt\""},
      {[](auto& d) { d["models"] = ordered_json::array(); }, "\"models\" is empty"},
      {[](auto& d) { d["user"].erase("inviteCode"); }, "needs \"user.inviteCode\" (a string or null)"},
      {[](auto& d) { d["user"]["invitesLeft"] = 4294967296ull; },
       "\"user.invitesLeft\" must be between 0 and 4294967295"},
  };
  for (const auto& c : cases) {
    auto doc = valid_document();
    c.change(doc);
    auto result = edu_gateway::credential::parse_explained(doc.dump(), gateway(), std::nullopt, now);
    ASSERT_FALSE(result) << c.reason;
    EXPECT_EQ(result.error().reason, c.reason);
    // Only the case with the key "gk live" can trip this; it proves that the rejected key is not
    // echoed in the reason.
    EXPECT_EQ(result.error().reason.find("gk live"), std::string::npos);
  }
  // Text that is not JSON has no member to blame, so the reason speaks of the whole document. The
  // general code is still there, one level down in the error.
  auto not_json = edu_gateway::credential::parse_explained("{", gateway(), std::nullopt, now);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().reason, "the document is not one JSON object");
  EXPECT_EQ(not_json.error().error.code, "EDU_INVALID_RESPONSE");
}

// These faults exist only in the text, so the cases splice strings instead of editing a JSON
// value.
TEST(CredentialParse, RefusesRepeatedListedKeysAndTrailingText) {
  const std::string good = valid_document().dump();
  // good starts with its opening brace, so substr(1) drops it and a new opening with an extra
  // member can be put in front. That leaves two "key" members in one object. The malformed case
  // cuts off the closing brace.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"repeated key", "{\"key\":\"a\"," + good.substr(1)},
      {"repeated user id",
       [&] {
         auto t = good;
         // The search finds the user's id, the only "id" member in this document. Its five
         // characters are replaced by a complete extra id followed by the original name, giving
         // "id":"x","id":"u-1".
         t.replace(t.find("\"id\":"), 5, "\"id\":\"x\",\"id\":");
         return t;
       }()},
      {"trailing value", good + " {}"},
      {"not an object", "[1]"},
      {"malformed", good.substr(0, good.size() - 1)},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(read(text)) << name;
  EXPECT_TRUE(read(good + " \n\t")) << "white space after the value";
  // Only repeats of keys the parser reads are refused; an unknown one may appear twice.
  EXPECT_TRUE(read("{\"extra\":1,\"extra\":2," + good.substr(1))) << "a repeated unknown key is ignored";
}

// The accepting side of the limits in the refusal table: 512 bytes against 513, 32 models against
// 33, 128 bytes against 129.
TEST(CredentialParse, AcceptsTheBoundaries) {
  // '~' is the last visible ASCII character. The gateway address may differ in letter case, spell
  // out port 443 and carry its own path, query and fragment, since only the origin counts. A key
  // may end at the same instant as the session, but not after it.
  const std::vector<std::pair<const char*, std::function<void(ordered_json&)>>> cases = {
      {"key of 512 bytes", [](auto& d) { d["key"] = std::string(512, '~'); }},
      {"address with another path and default port",
       [](auto& d) { d["gatewayBaseUrl"] = "https://GATEWAY.example.edu:443/x?y#z"; }},
      {"expiry equal to session end", [](auto& d) { d["expiresAt"] = d["sessionExpiresAt"]; }},
      {"same instant in another offset",
       [](auto& d) {
         // 08:00 at +08:00 is 00:00 UTC, the same instant as the session end. Comparing the
         // written times would wrongly put the key later.
         d["expiresAt"] = "2030-01-01T08:00:00+08:00";
         d["sessionExpiresAt"] = "2030-01-01T00:00:00Z";
       }},
      {"32 models",
       [](auto& d) {
         d["models"] = ordered_json::array();
         // The ids m0 to m31 are all different, so the list really holds 32 models.
         for (int i = 0; i < 32; ++i) d["models"].push_back("m" + std::to_string(i));
       }},
      {"model of 128 bytes", [](auto& d) { d["models"] = {std::string(128, 'm')}; }},
      {"invitesLeft at its top", [](auto& d) { d["user"]["invitesLeft"] = 4294967295ull; }},
      {"inviteCode null", [](auto& d) { d["user"]["inviteCode"] = nullptr; }},
      {"unknown user key", [](auto& d) { d["user"]["avatar"] = "x"; }},
  };
  for (const auto& [name, change] : cases) {
    auto doc = valid_document();
    change(doc);
    auto result = read(doc);
    EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error().code);
  }
}

// Every change here hits an optional or tolerant part. The document must still be accepted, with
// just the affected values missing.
TEST(CredentialParse, DropsUnusableOptionalPartsWithoutRefusing) {
  auto doc = valid_document();
  // The second m1 is dropped and the order of first appearance kept, giving m1, m2.
  doc["models"] = {"m1", "m2", "m1"};
  // m3 is not among the models, so the document ends up without a default.
  doc["defaultModel"] = "m3";
  // The empty segment in bad//id spoils the edit model, and the whole images part goes with it
  // although the generate id is fine.
  doc["images"] = {{"generate", "img/gen"}, {"edit", "bad//id"}};
  // The text "true" is not a boolean and counts as off, while the valid flag beside it is still
  // honoured.
  doc["services"] = {{"latex", "true"}, {"citation", true}};
  // Braces around a string pair make an object here, not an array, so the catalogue is ignored.
  doc["catalog"] = {{"not", "an array"}};
  doc["user"]["inviteCode"] = nullptr;
  auto c = read(doc);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(c->default_model);
  EXPECT_FALSE(c->images);
  EXPECT_FALSE(c->latex);
  EXPECT_TRUE(c->citation);
  EXPECT_TRUE(c->catalog.empty());
  EXPECT_FALSE(c->user.invite_code);
}

// The document is valid both times; only the expected name differs, and a mismatch gets the
// general code.
TEST(CredentialParse, ExpectedUserMustMatch) {
  EXPECT_TRUE(read(valid_document(), "ada_99"));
  auto other = read(valid_document(), "bob_1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "EDU_INVALID_RESPONSE");
}

TEST(ModelIds, FollowTheSegmentRule) {
  // An id is one segment or two joined by a slash. A segment may start with a letter or digit but
  // not with a dash or a dot, and an empty segment, a space or a non-ASCII byte spoils the id.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"openai/gpt-6-luna", true},
      {"single", true},
      {"a:b.c_d-e", true},
      {"9/z", true},
      {"a/b/c", false},
      {"/a", false},
      {"a/", false},
      {"-a", false},
      {"a/.b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(edu_gateway::credential::valid_model(id), ok) << id;
}

// Both spellings name one instant, so they must compare equal down to the nanosecond.
TEST(Rfc3339, KeepsNanosecondsAndAppliesOffsets) {
  auto a = parse_time("2030-01-01T08:00:00.123456789+08:00");
  auto b = parse_time("2030-01-01T00:00:00.123456789Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The remainder is the fraction of the second only while the time point counts nanoseconds; a
  // coarser clock type would break this check.
  EXPECT_EQ(a->time_since_epoch().count() % 1'000'000'000, 123456789);
  // Lower-case t and z are accepted, and .1 means a tenth of a second, not one millisecond.
  EXPECT_EQ(*parse_time("2030-01-01t00:00:00.1z") - *parse_time("2030-01-01T00:00:00Z"), 100ms);
  // 2029 is not a leap year, so it has no 29 February. The year 9999 is well formed, but a signed
  // 64-bit count of nanoseconds from 1970 ends in 2262.
  for (const char* bad : {"2030-01-01 00:00:00Z", "2030-1-01T00:00:00Z", "2030-01-01T24:00:00Z",
                          "2030-01-01T00:00:00.Z", "2030-01-01T00:00:00+0800", "2030-01-01T00:00:00+24:00",
                          "2029-02-29T00:00:00Z", "2030-01-01T00:00:00Zjunk", "9999-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_time(bad)) << bad;
  // 2028 is a leap year, and the offset is negative with a half hour in it.
  EXPECT_TRUE(parse_time("2028-02-29T00:00:00-05:30"));
}

TEST(ModelCatalogue, KeepsOnlyUsableEntriesAndTheFirstPerId) {
  // Fills in the members that the cases do not vary, so that each entry below differs in id, name,
  // context or output only.
  auto entry = [](std::string id, std::string name, std::uint64_t context, std::uint64_t output) {
    return ordered_json{{"id", id},       {"name", name},      {"context", context},  {"output", output},
                        {"image", false}, {"reasoning", true}, {"attachment", false}, {"api", "messages"}};
  };
  auto doc = valid_document();
  // Each broken entry gets a listed id of its own, so it fails by its own rule and not for being
  // unlisted or repeated.
  doc["models"] = {"a", "b", "c", "d", "e", "f", "g"};
  std::string sixty_four;
  // Each character takes two bytes, so the name is 128 bytes long but 64 characters; the limit
  // counts characters.
  for (int i = 0; i < 64; ++i) sixty_four += "\xC3\xA9";
  // Two entries survive. The first "a" sits on the lower limit with output equal to context, and
  // "e" sits on the upper context limit with a name of the greatest length. The second "a" loses
  // to the first, and "zz" is not among the document's models.
  doc["catalog"] = {
      entry("a", "first", 1000, 1000),
      entry("a", "second", 2000, 1000),
      entry("b", "ctx too small", 999, 999),
      entry("c", "ctx too large", 10000001, 1000),
      entry("d", "output above ctx", 2000, 2001),
      entry("e", sixty_four, 10000000, 1000),
      entry("f", "tab\there", 2000, 1000),
      entry("g", std::string(65, 'n'), 2000, 1000),
      entry("zz", "not a model", 2000, 1000),
  };
  auto c = read(doc);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->catalog.size(), 2u);
  EXPECT_EQ(c->catalog.at("a").name, "first");
  EXPECT_EQ(c->catalog.at("e").context, 10000000u);
  EXPECT_EQ(c->catalog.at("e").api, edu_gateway::models::Api::messages);

  doc["catalog"] = ordered_json::array();
  // Every element is usable, so only their number, 65, can empty the catalogue.
  for (int i = 0; i < 65; ++i) doc["catalog"].push_back(entry("a", "x", 2000, 1000));
  EXPECT_TRUE(read(doc)->catalog.empty()) << "65 elements";
  // Taking one away leaves 64, which are read; they share one id, so a single entry results.
  doc["catalog"].erase(doc["catalog"].begin());
  EXPECT_EQ(read(doc)->catalog.size(), 1u) << "64 elements";

  const std::string text = valid_document().dump();
  // Drops the closing brace and appends a catalogue whose element has two names. It is written as
  // text because a JSON object value cannot hold both.
  const std::string repeated =
      text.substr(0, text.size() - 1) +
      ",\"catalog\":[{\"id\":\"openai/gpt-6-luna\",\"name\":\"x\",\"name\":\"y\",\"context\":2000,\"output\":1000,"
      "\"image\":true,\"reasoning\":true,\"attachment\":true,\"api\":\"chat\"}]}";
  auto with_repeat = read(repeated);
  // The repeat costs the element and not the document, unlike a repeated key or user id.
  ASSERT_TRUE(with_repeat);
  EXPECT_TRUE(with_repeat->catalog.empty()) << "an element with a repeated member is unusable";
}

}  // namespace
