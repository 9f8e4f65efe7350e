// The history's rules on real files and plain values: reading the preferences
// file (missing, linked, a pipe, at and past its size bound, malformed or
// breaking the policy), the normalisation and its refusals, and whether one
// application may be sampled.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/history/computer_history.hpp"
#include "src/history/computer_history_policy.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace policy = computer_history::policy;
using policy::ComputerHistoryPreferences;

// The preferences tests write a real file in a scratch folder and read it through
// Runtime::preferences, which checks the file, parses it and applies the policy, so an error may
// come from any of these stages. The policy tests call normalize, identifier and authorize
// directly on plain values. kPolicyOwn is handed to the runtime, to normalize and to authorize as
// the application's own identifier, which may not be listed or sampled. Most tests are tables of
// cases in which an empty error means success.
constexpr std::string_view kPolicyOwn = "edu.orvella.desk";

// dir has to stay declared before history: members are initialised in declaration order, and the
// runtime and its memory store both take their path from dir.
struct PreferencesScene {
  test_support::ScratchDir dir;
  computer_history::Runtime history{dir.path(), std::string(kPolicyOwn),
                                    std::make_shared<computer_history::store::MemoryStore>(dir.path())};
  std::filesystem::path file() const { return dir / "preferences.json"; }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // test reads it. Binary mode and truncation make the file exactly the given bytes.
  void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes; }
};

// A valid record padded with spaces to exactly `size` bytes.
std::string padded_preferences(std::size_t size) {
  // JSON allows spaces after the value, so the padding changes the size and not the meaning. size
  // must be at least the length of this text, or resize would cut the record itself.
  std::string json = R"({"enabled":true,"allowedApps":["org.example.Notes.desktop"],"consentRevision":1,)"
                     R"("retentionDays":30})";
  json.resize(size, ' ');
  return json;
}

TEST(HistoryPreferences, ReadsTheFileAsThePolicyNormalizesIt) {
  struct Case {
    std::string name;
    std::function<void(PreferencesScene&)> make;
    std::string error;  // empty: read
    ComputerHistoryPreferences expected{};
  };
  // Turns a text into a step that writes it. The inner lambda copies the text because it runs long
  // after this call has returned.
  const auto bytes = [](std::string text) { return [text](PreferencesScene& s) { s.write(text); }; };
  // Expected from the object form, the array form and the padded file alike, since all three hold
  // the same values.
  const ComputerHistoryPreferences notes{true, {"org.example.Notes.desktop"}, 1, 30};
  const std::string invalid(computer_history::kPreferencesInvalid);
  const std::string unavailable(computer_history::kPreferencesUnavailable);
  // Three kinds of refusal are kept apart: content that does not parse into the record is invalid,
  // a path that is no regular file is unavailable, and a well-formed record that breaks a rule
  // gets the policy's own message. The bounds are exact: 65536 bytes are read and 65537 refused,
  // and 4294967296 is one more than an unsigned 32-bit number can hold.
  const std::vector<Case> cases = {
      {"no file: the defaults", [](PreferencesScene&) {}, "", {false, {}, 0, 7}},
      {"no history folder yet: the defaults",
       [](PreferencesScene& s) { std::filesystem::remove_all(s.dir.path()); },
       "",
       {false, {}, 0, 7}},
      {"the object form, its list sorted without repeats",
       bytes(R"( {"enabled":false,"allowedApps":["org.b.B","org.a.A","org.b.B"],"consentRevision":0,)"
             R"("retentionDays":90} )"),
       "",
       {false, {"org.a.A", "org.b.B"}, 0, 90}},
      {"the array form", bytes(R"([true,["org.example.Notes.desktop"],1,30])"), "", notes},
      {"exactly 65536 bytes", bytes(padded_preferences(65536)), "", notes},
      {"one byte more", bytes(padded_preferences(65537)), invalid},
      {"a fifth key", bytes(R"({"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":7,"x":1})"),
       invalid},
      {"a missing key", bytes(R"({"enabled":false,"allowedApps":[],"consentRevision":0})"), invalid},
      {"a key twice",
       bytes(R"({"enabled":false,"enabled":false,"allowedApps":[],"consentRevision":0,)"
             R"("retentionDays":7})"),
       invalid},
      {"a negative number", bytes(R"({"enabled":false,"allowedApps":[],"consentRevision":-1,"retentionDays":7})"),
       invalid},
      {"a number past 32 bits",
       bytes(R"({"enabled":false,"allowedApps":[],"consentRevision":4294967296,"retentionDays":7})"), invalid},
      {"two values in a row", bytes(R"([false,[],0,7][false,[],0,7])"), invalid},
      {"three values", bytes(R"([false,[],0])"), invalid},
      {"a retention the policy refuses", bytes(R"([false,[],0,0])"), std::string(policy::kOutOfBounds)},
      {"on without the consent", bytes(R"([true,["org.example.Notes.desktop"],0,7])"),
       std::string(policy::kReviewFirst)},
      {"a link to a valid file",
       [](PreferencesScene& s) {
         // The target holds a valid record, so the refusal can only be about the link.
         std::ofstream(s.dir / "elsewhere.json") << R"([false,[],0,7])";
         std::filesystem::create_symlink(s.dir / "elsewhere.json", s.file());
       },
       unavailable},
      {"a pipe, which would never answer", [](PreferencesScene& s) { ASSERT_EQ(::mkfifo(s.file().c_str(), 0600), 0); },
       unavailable},
      {"a folder", [](PreferencesScene& s) { std::filesystem::create_directory(s.file()); }, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, because some steps remove the folder or put a pipe or a directory
    // in the file's place.
    PreferencesScene scene;
    c.make(scene);
    const auto read = scene.history.preferences();
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(HistoryPreferences, AFileThatCannotBeOpenedIsUnavailable) {
  // Root opens a file whatever its mode bits say, so the test would find the file readable there.
  if (::geteuid() == 0) GTEST_SKIP() << "the owner-only mode does not keep root out";
  PreferencesScene scene;
  // Valid content, so that the mode set next is the one thing that can fail.
  scene.write(R"([false,[],0,7])");
  // Taking every permission from the file does not stop the scratch folder's cleanup: deleting a
  // file depends on the rights of its directory.
  std::filesystem::permissions(scene.file(), std::filesystem::perms::none);
  const auto read = scene.history.preferences();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), computer_history::kPreferencesUnavailable);
}

TEST(HistoryPolicy, NormalizeBoundsChecksSortsAndRefuses) {
  struct Case {
    std::string name;
    ComputerHistoryPreferences given;
    std::string error;  // empty: normalised to `expected`
    // Left out where the normalised list is empty, as in the cases that only test the retention.
    std::vector<std::string> expected{};
  };
  std::vector<std::string> many;
  for (int i = 0; i < 128; ++i) many.push_back("org.example.A" + std::to_string(i));
  // Grows to 129 entries with 128 distinct names. A count taken after the repeats were dropped
  // would accept this list, so the case fixes the order: count first, then remove repeats.
  auto one_more = many;
  one_more.push_back(many.front());  // fewer than 128 would remain without the repeat
  const std::string bounds(policy::kOutOfBounds);
  const std::string invalid(policy::kInvalidApplications);
  const std::string review(policy::kReviewFirst);
  auto sorted_many = many;
  // The expected order is that of the text, not of the numbers: org.example.A10 comes before
  // org.example.A2.
  std::sort(sorted_many.begin(), sorted_many.end());
  // The own identifier is refused both bare and with the .desktop ending, but the comparison is by
  // exact letters, so Edu.Orvella.Desk passes. Sorting goes by byte value, which puts org.A.A
  // before org.a.A. Consent and a non-empty list are demanded just while the history is on: the
  // same consent 0 and empty list pass when it is off.
  const std::vector<Case> cases = {
      {"128 applications", {true, many, 1, 7}, "", sorted_many},
      {"129 entries counted before repeats go", {true, one_more, 1, 7}, bounds},
      {"retention 1", {false, {}, 0, 1}, ""},
      {"retention 90", {false, {}, 0, 90}, ""},
      {"retention 0", {false, {}, 0, 0}, bounds},
      {"retention 91", {false, {}, 0, 91}, bounds},
      {"repeats go and case matters",
       {false, {"org.b.B", "org.a.A", "org.b.B", "org.A.A"}, 0, 7},
       "",
       {"org.A.A", "org.a.A", "org.b.B"}},
      {"the own identifier", {false, {std::string(kPolicyOwn)}, 0, 7}, invalid},
      {"the own desktop entry", {false, {"edu.orvella.desk.desktop"}, 0, 7}, invalid},
      {"the own identifier in other letter case", {false, {"Edu.Orvella.Desk"}, 0, 7}, "", {"Edu.Orvella.Desk"}},
      {"a malformed identifier", {false, {"org.example..Notes"}, 0, 7}, invalid},
      {"on with consent 0", {true, {"org.a.A"}, 0, 7}, review},
      {"on with no application", {true, {}, 1, 7}, review},
      {"off with consent 0 and no application", {false, {}, 0, 7}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto normalized = policy::normalize(c.given, kPolicyOwn);
    if (c.error.empty()) {
      ASSERT_TRUE(normalized) << normalized.error();
      EXPECT_EQ(normalized->allowed_apps, c.expected);
      // Normalising may reorder and shorten the list, but the switch and the retention come back
      // as they were given.
      EXPECT_EQ(normalized->enabled, c.given.enabled);
      EXPECT_EQ(normalized->retention_days, c.given.retention_days);
    } else {
      ASSERT_FALSE(normalized);
      EXPECT_EQ(normalized.error(), c.error);
    }
  }
}

TEST(HistoryPolicy, IdentifierRule) {
  // The length limit is 200 bytes: 99 letters, a dot and 100 letters just fit. At least one dot is
  // needed and no part may be empty. Of the characters tried, ASCII letters, digits, hyphen and
  // underscore pass, while a space and the two bytes of an accented letter do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.b", true},
      {"org.ex-am_ple.App2", true},
      {std::string(99, 'a') + "." + std::string(100, 'b'), true},
      {std::string(100, 'a') + "." + std::string(100, 'b'), false},  // 201 bytes
      {"nodot", false},
      {".org.a", false},
      {"org.a.", false},
      {"org..a", false},
      {"org.a b", false},
      {"org.caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(policy::identifier(text), valid) << text;
}

TEST(HistoryPolicy, AuthorizeAllowsOnlyListedOtherApplicationsWhileOn) {
  // The list deliberately holds two entries that normalize refuses, the own desktop entry and a
  // malformed name. authorize must turn both down itself and not take being listed as enough.
  const ComputerHistoryPreferences on{true, {"org.example.Notes.desktop", "edu.orvella.desk.desktop", "bad id"}, 1, 7};
  struct Case {
    std::string name;
    ComputerHistoryPreferences preferences;
    std::string bundle_id;
    std::string error;
  };
  const std::string paused(policy::kPaused);
  const std::string refused(policy::kNotAllowed);
  // Being switched off and holding another consent revision give the same answer, paused. Revision
  // 2 is higher than the accepted 1 and still pauses, so the revision has to match and not merely
  // reach it.
  const std::vector<Case> cases = {
      {"listed", on, "org.example.Notes.desktop", ""},
      {"not listed", on, "org.example.Atlas.desktop", refused},
      {"the own application, even when listed", on, "edu.orvella.desk.desktop", refused},
      {"malformed, even when listed", on, "bad id", refused},
      {"paused, even when listed", {false, on.allowed_apps, 1, 7}, "org.example.Notes.desktop", paused},
      {"another consent, even when listed", {true, on.allowed_apps, 2, 7}, "org.example.Notes.desktop", paused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto allowed = policy::authorize(c.preferences, kPolicyOwn, c.bundle_id);
    if (c.error.empty()) {
      EXPECT_TRUE(allowed) << allowed.error();
    } else {
      // Stops before error() is read, which has no meaning on a result that succeeded.
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error(), c.error);
    }
  }
}

}  // namespace
