// The engine's state through its actions: activation and status, the
// generation, the coalesced change notices on the manual clock, the revision
// check of an update, and the preference and account checks.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/dictation/dictation_engine_records.hpp"
#include "support/crypto.hpp"
#include "support/runtime.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

using test_support::Json;
using namespace std::chrono_literals;

// The notices the engine sent to its change callback.
std::mutex notices_mutex;
// Global because the callback is a plain function pointer that cannot carry the fixture. Reads and
// writes go through the mutex, as the notices are recorded and checked on different threads.
std::vector<Json> notices;
// The text is parsed during the call, so the engine's pointer is not kept beyond it.
void record_notice(const char* text) {
  std::lock_guard lock(notices_mutex);
  notices.push_back(Json::parse(text));
}
// Returns a copy, so a test can look through the notices while new ones arrive.
std::vector<Json> notices_so_far() {
  std::lock_guard lock(notices_mutex);
  return notices;
}

class DictationEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The list outlives each test, so what an earlier one left is cleared before the callback is
      // set and new notices can come in.
      std::lock_guard lock(notices_mutex);
      notices.clear();
    }
    ASSERT_TRUE(engine.send({{"action", "setup"}, {"path", (dir / "dictation").string()}}).at("ok").get<bool>());
    // Set on the main thread, where the engine takes its calls.
    test_support::on_main(engine.app.app(), [] { ov_dictation_set_callback(record_notice); });
  }
  Json result(const Json& request) {
    const auto reply = engine.send(request);
    EXPECT_TRUE(reply.at("ok").get<bool>()) << reply.dump();
    return reply.value("result", Json());
  }
  // The counterpart of result(): it expects a refusal of the whole request. An error carried
  // inside a status comes with ok true and has to be read through result().
  std::string error(const Json& request) {
    const auto reply = engine.send(request);
    EXPECT_FALSE(reply.at("ok").get<bool>()) << reply.dump();
    return reply.value("error", "");
  }

  test_support::ScratchDir dir;
  test_support::EngineApp engine;
};

// The defaults pass every check, so a test changes only the field it is about.
Json preferences(std::string hold = "none", std::string locale = "en-US", Json dictionary = Json::array()) {
  return {{"hold", hold},       {"toggle", "none"},         {"processing", "onDevice"},
          {"locale", locale},   {"dictionary", dictionary}, {"saveRecent", false}};
}

TEST_F(DictationEngine, ActivationOpensTheAccountAndStatusReportsIt) {
  // The set-up alone opens no account, so even a status request is refused.
  EXPECT_EQ(error({{"action", "status"}, {"account", "x"}}), "The dictation account changed. Reopen this page.");
  // Given out of order on purpose: the status has to list them sorted.
  engine.speech->set_locales({"fr-FR", "en-US", "de-DE"});
  const auto status = result({{"action", "activate"}, {"account", "student@example.org"}});
  EXPECT_EQ(status.at("account"), "student@example.org");
  EXPECT_EQ(status.at("generation"), 1);
  const auto defaults = dictation_engine::encode(dictation_engine::default_preferences());
  // Nothing has been saved yet, so the revision is the digest of the encoded defaults. The page
  // thus has a revision to send with its first update.
  EXPECT_EQ(status.at("revision"), support::crypto::sha256_hex(defaults.dump()));
  EXPECT_EQ(status.at("preferences"), defaults);
  EXPECT_EQ(status.at("locales"), Json({"de-DE", "en-US", "fr-FR"}));
  EXPECT_EQ(status.at("locale"), Json({{"identifier", "en-US"}, {"available", true}, {"onDevice", true}}));
  EXPECT_EQ(status.at("permissions"), Json({{"microphone", "authorized"}, {"speech", "authorized"},
                                            {"accessibility", true}}))
      << "the fake accessibility trusts the application";
  EXPECT_EQ(status.at("phase"), "idle");
  EXPECT_TRUE(status.at("token").is_null());
  EXPECT_TRUE(status.at("result").is_null());
  EXPECT_TRUE(status.at("error").is_null());
  // Fixes the number of status fields, so a field added to or dropped from the status must be
  // reflected here.
  EXPECT_EQ(status.size(), 14u);
  const auto notice = notices_so_far();
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0], Json({{"account", "student@example.org"}, {"generation", 1}, {"phase", "idle"},
                             {"result", nullptr}, {"failed", false}}));

  // The same account again changes nothing and notifies nothing.
  EXPECT_EQ(result({{"action", "activate"}, {"account", "student@example.org"}}).at("generation"), 1);
  EXPECT_EQ(notices_so_far().size(), 1u);
  // A number counts as no account: the account is given up.
  const auto none = result({{"action", "activate"}, {"account", 5}});
  EXPECT_TRUE(none.at("account").is_null());
  EXPECT_EQ(none.at("revision"), "");
  // 2 and not 3: the repeated activation did not count, only giving up the account did.
  EXPECT_EQ(none.at("generation"), 2);
  // Unlike the number above, an empty string is refused as an invalid account and does not close
  // anything.
  EXPECT_EQ(error({{"action", "activate"}, {"account", ""}}), dictation_engine::kAccount);
}

TEST_F(DictationEngine, UpdatesBumpTheGenerationAndAStaleRevisionIsKeptAsTheError) {
  const auto first = result({{"action", "activate"}, {"account", "a"}});
  const auto revision = first.at("revision").get<std::string>();
  // Puts the counter at the top of its 32-bit range, so that the next change has to wrap. Readers
  // can therefore only compare generations for equality, not for order.
  test_support::on_main(engine.app.app(), [] { dictation_engine::manager().generation = 4'294'967'295u; });
  const auto saved = result({{"action", "update"}, {"account", "a"}, {"revision", revision},
                             {"preferences", preferences("none", "fr-FR")}});
  EXPECT_EQ(saved.at("generation"), 0) << "wraps from 2^32 - 1";
  EXPECT_EQ(saved.at("preferences").at("locale"), "fr-FR");
  EXPECT_NE(saved.at("revision"), revision);
  EXPECT_TRUE(saved.at("error").is_null());
  // The revision is the digest of the stored file.
  const auto stored = (dir / "dictation" / support::crypto::sha256_hex("a") / "preferences.json");
  std::string bytes;
  {
    std::FILE* file = std::fopen(stored.c_str(), "rb");
    ASSERT_TRUE(file);
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) bytes.append(buffer, n);
    std::fclose(file);
  }
  // Hashes the bytes as they lie on disk, so any change in how the preferences are written also
  // changes the revision.
  EXPECT_EQ(saved.at("revision"), support::crypto::sha256_hex(bytes));

  // The page's old revision no longer saves; the answer is a status with the error.
  const auto stale = result({{"action", "update"}, {"account", "a"}, {"revision", revision},
                             {"preferences", preferences("none", "de-DE")}});
  EXPECT_EQ(stale.at("error"), "Dictation settings changed. Refresh before saving again.");
  // The rejected save left the file alone, so the revision is still that of the accepted one.
  EXPECT_EQ(stale.at("revision"), saved.at("revision"));
  // The refused update still moves the generation from 0 to 1, since the status now carries a new
  // error.
  EXPECT_EQ(stale.at("generation"), 1);
  // Shortcuts need a supported language first.
  const auto shortcut = result({{"action", "update"}, {"account", "a"}, {"revision", saved.at("revision")},
                                {"preferences", preferences("optionSpace", "xx-XX")}});
  EXPECT_EQ(shortcut.at("error"), "This language is unavailable in macOS Speech.");
  // Preferences of the wrong type make the request itself invalid, so it is refused as a whole;
  // the two refusals above were statuses with an error.
  EXPECT_EQ(error({{"action", "update"}, {"account", "a"}, {"revision", "r"}, {"preferences", Json::array()}})
                .empty(),
            false);
}

TEST_F(DictationEngine, NoticesWithinTheIntervalCoalesceIntoOneDelayedNoticeWithTheLatestState) {
  result({{"action", "activate"}, {"account", "a"}});
  // The activation's notice, sent at 0 ms on the manual clock, is the starting point for the
  // interval.
  ASSERT_EQ(notices_so_far().size(), 1u);
  auto& app = engine.app.app();
  // Three changes within 0.15 s: the first goes out at once (0.2 s after the
  // activation's), the next two wait for one delayed notice.
  engine.clock->advance(200ms);
  test_support::on_main(app, [] { dictation_engine::manager().notify(false); });
  EXPECT_EQ(notices_so_far().size(), 2u);
  engine.clock->advance(50ms);
  test_support::on_main(app, [] {
    auto& m = dictation_engine::manager();
    // Set without a notice of its own going out; it must show up later as failed in the delayed
    // one.
    m.error = "changed";
    m.notify(false);
  });
  engine.clock->advance(50ms);
  test_support::on_main(app, [] {
    auto& m = dictation_engine::manager();
    m.generation = 7;
    m.notify(false);
  });
  // At 250 and 300 ms less than 150 ms had passed since the notice at 200 ms, so both changes are
  // held back.
  EXPECT_EQ(notices_so_far().size(), 2u);
  // The delayed notice must already be asleep on the clock before time moves on. An advance made
  // too early would not wake it, and the wait below would run out.
  ASSERT_TRUE(runtime::await_sleepers(*engine.clock, 1));
  // Takes the clock to 450 ms, at least 150 ms after every one of the changes.
  engine.clock->advance(150ms);
  (void)waits::until([&] { return !(notices_so_far().size() < 3); });
  // Lets work already queued on the main thread finish, so that a surplus fourth notice would be
  // counted below.
  engine.app.sync();
  const auto all = notices_so_far();
  ASSERT_EQ(all.size(), 3u);
  // The generation comes from the last change and the failure from the one before it, so the
  // notice is built from the state at sending time and not from either call.
  EXPECT_EQ(all[2].at("generation"), 7);
  EXPECT_EQ(all[2].at("failed"), true);
}

TEST(DictationChecks, PreferencesAreRefusedWithTheFirstBrokenRule) {
  using dictation_engine::kDictionary;
  using dictation_engine::kLanguage;
  using dictation_engine::kShortcutsDiffer;
  const std::string emoji = "\U0001F600";
  std::string hundred_emoji;
  for (int i = 0; i < 100; ++i) hundred_emoji += emoji;
  // The same word in 5 and in 6 bytes. The forms are canonically equal, so the dictionary must
  // treat them as duplicates.
  const std::string nfc = "caf\u00e9", nfd = "cafe\u0301";
  struct Case {
    const char* name;
    dictation::DictationShortcut hold, toggle;
    std::string locale;
    std::vector<std::string> dictionary;
    std::string_view refusal;  // empty: accepted
  };
  using S = dictation::DictationShortcut;
  // Lists on both sides of two limits: 100 against 101 phrases, and 12,000 against 12,400 bytes in
  // total.
  std::vector<std::string> hundred, hundred_one, thirty, thirty_one;
  for (int i = 0; i < 101; ++i) {
    if (i < 100) hundred.push_back("p" + std::to_string(i));
    hundred_one.push_back("p" + std::to_string(i));
  }
  // Distinct phrases of 100 four-byte characters (400 bytes each).
  for (char32_t i = 0; i < 31; ++i) {
    // Only the first character differs from phrase to phrase, which keeps them from being refused
    // as duplicates. Each has exactly 100 characters and there are at most 31 of them, so nothing
    // but the byte total can refuse the longer list.
    std::string phrase;
    const char32_t first = 0x1F600 + i;
    // Encodes the code point by hand as four UTF-8 bytes, 3 bits and then three times 6: U+1F600
    // becomes F0 9F 98 80.
    phrase += static_cast<char>(0xF0 | (first >> 18));
    phrase += static_cast<char>(0x80 | ((first >> 12) & 0x3F));
    phrase += static_cast<char>(0x80 | ((first >> 6) & 0x3F));
    phrase += static_cast<char>(0x80 | (first & 0x3F));
    for (int k = 0; k < 99; ++k) phrase += emoji;
    if (i < 30) thirty.push_back(phrase);
    thirty_one.push_back(phrase);
  }
  // The rules run in the order shortcuts, language, dictionary: "same shortcut first" breaks all
  // three and must report the shortcuts. Two shortcuts set to none do not count as equal. Phrase
  // length is measured in graphemes, so 100 emoji pass with 400 bytes. Duplicates are found
  // regardless of letter case, and the joiner is refused although it is invisible.
  const Case cases[] = {
      {"defaults", S::none, S::none, "en-US", {}, ""},
      {"hold off, toggle on", S::none, S::commandShiftD, "en-US", {}, ""},
      {"same shortcut first", S::optionSpace, S::optionSpace, "", {"", ""}, kShortcutsDiffer},
      {"empty locale", S::none, S::none, "", {}, kLanguage},
      {"inner space", S::none, S::none, "en US", {}, kLanguage},
      {"non-ASCII letter", S::none, S::none, "\u00e9n", {}, kLanguage},
      {"65 characters", S::none, S::none, std::string(65, 'a'), {}, kLanguage},
      {"64 characters", S::none, S::none, std::string(64, 'a'), {}, ""},
      {"100 phrases", S::none, S::none, "en-US", hundred, ""},
      {"101 phrases", S::none, S::none, "en-US", hundred_one, kDictionary},
      {"100 emoji graphemes", S::none, S::none, "en-US", {hundred_emoji}, ""},
      {"101 emoji graphemes", S::none, S::none, "en-US", {hundred_emoji + emoji}, kDictionary},
      {"12,000 bytes", S::none, S::none, "en-US", thirty, ""},
      {"over 12,000 bytes", S::none, S::none, "en-US", thirty_one, kDictionary},
      {"a and A", S::none, S::none, "en-US", {"a", "A"}, kDictionary},
      {"NFC and NFD", S::none, S::none, "en-US", {nfc, nfd}, kDictionary},
      {"leading space", S::none, S::none, "en-US", {" a"}, kDictionary},
      {"trailing line break", S::none, S::none, "en-US", {"a\n"}, kDictionary},
      {"inner space passes", S::none, S::none, "en-US", {"a b"}, ""},
      {"empty phrase", S::none, S::none, "en-US", {""}, kDictionary},
      {"tab", S::none, S::none, "en-US", {"a\tb"}, kDictionary},
      {"zero-width joiner", S::none, S::none, "en-US", {"a\u200db"}, kDictionary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dictation::DictationPreferences p;
    p.hold = c.hold;
    p.toggle = c.toggle;
    p.locale = c.locale;
    p.dictionary = c.dictionary;
    const auto checked = dictation_engine::validated(p);
    // An accepted set is turned into an empty string, which matches the table's empty refusal.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal);
  }
}

TEST(DictationChecks, AccountIdentifiers) {
  // 512 is the longest account accepted; one letter more is refused.
  EXPECT_TRUE(dictation_engine::dictationAccount(std::string(512, 'a')));
  EXPECT_FALSE(dictation_engine::dictationAccount(std::string(513, 'a')));
  EXPECT_FALSE(dictation_engine::dictationAccount("a\n"));
  EXPECT_FALSE(dictation_engine::dictationAccount(""));
  // A leading space is part of the identifier and is kept, not trimmed, so " a" and "a" are
  // different accounts.
  EXPECT_EQ(dictation_engine::dictationAccount(" a").value(), " a");
}

}  // namespace
