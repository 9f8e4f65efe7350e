// Records in the SQLite store: one append at a time (cleaning and capping,
// repeats, the re-check and the collection run inside the transaction),
// pages of records (keyset paging, searches in any case with "%" and "_"
// taken literally, the invalid queries), the recent applications, and the
// preferences file as a save writes it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/history/computer_history.hpp"
#include "src/history/computer_history_store.hpp"
#include "support/json.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = computer_history::store;
namespace policy = computer_history::policy;
using policy::ComputerHistoryQuery;
using policy::ComputerHistoryRecord;

// RecordsScene joins a Runtime and a SQLite store on one scratch folder and appends through
// append_authorized, which takes the re-check and the collection run's generation along with the
// record. Tests read back through query and recents, which leave out expired records, or through
// plain SQL where an expired row itself is the point. The time is passed in and never read from a
// clock, so windows and retention can be tested to the millisecond. The last test leaves records
// aside and follows a saved preferences file from the store back through the runtime.
constexpr std::int64_t kRecordsNow = 1'766'000'000'000;
constexpr std::string_view kNotes = "org.example.Notes";

ComputerHistoryQuery limited(std::uint32_t limit) {
  ComputerHistoryQuery q;
  q.limit = limit;
  return q;
}
ComputerHistoryQuery searching(std::string search) {
  ComputerHistoryQuery q;
  q.search = std::move(search);
  return q;
}

// The number is written as twelve hex digits, so 1000 ends in 3e8 and a larger number also sorts
// later as text. The paging test relies on that order.
std::string record_uuid(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
  return text;
}

// folder must stay declared before runtime and history, whose initialisers read it. The scene
// itself does not create it; the first store call that needs it does.
struct RecordsScene {
  test_support::ScratchDir dir;
  fs::path folder = dir / "computer-history";
  computer_history::Runtime runtime{folder, "edu.orvella.desk"};
  store::Store history{folder};
  unsigned next_id = 1;

  // at is when the text was captured and now is when the append happens. They are separate so that
  // a test can date a record ahead of the clock, or move both back to store one that expires
  // later.
  store::Appended append(std::string text, std::int64_t at = kRecordsNow, std::string bundle = std::string(kNotes),
                         const store::Recheck& recheck = [] { return support::ok(); }, std::string name = "Notes",
                         std::int64_t now = kRecordsNow) {
    // The id is used up even when the append is refused or stores nothing, so two records of one
    // scene cannot share an id.
    ComputerHistoryRecord record{record_uuid(next_id++), at, std::move(bundle), std::move(name), std::move(text), false};
    // The generation is read here, before the append starts. A re-check that advances it therefore
    // leaves the append holding an outdated number.
    return history.append_authorized(std::move(record), now, 7, recheck, runtime, runtime.generation());
  }
  std::vector<ComputerHistoryRecord> all() {
    auto page = history.query(limited(100), kRecordsNow, 7);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed query is
    // recorded here and answered with an empty list.
    EXPECT_TRUE(page) << page.error();
    return page ? page->records : std::vector<ComputerHistoryRecord>{};
  }
};

TEST(HistoryAppend, WhatOneAppendStores) {
  struct Case {
    std::string name;
    std::function<store::Appended(RecordsScene&)> act;
    // Three outcomes: true for a record stored, false when there was nothing new to store, and a
    // Failure when the append was refused.
    store::Appended answer;
    std::vector<std::string> texts;  // what is stored afterwards, newest first
    bool truncated = false;          // of the newest
  };
  const std::string invalid(store::kInvalidRecord);
  const auto letters = [](std::size_t n) { return std::string(n, 'a'); };
  // In the first case the outer spaces, the carriage return, the 01 byte and the two-byte control
  // character C2 85 go, leaving a, tab, b, line feed, cde. The limit of 8192 counts bytes: after
  // 8190 letters a four-byte character would reach 8194, so the text ends at 8190, and the b
  // behind it is not pulled forward although it would fit.
  const std::vector<Case> cases = {
      {"control characters go, tab and line feed stay",
       [](RecordsScene& s) { return s.append(" a\tb\nc\rd\x01\xc2\x85" "e "); }, true, {"a\tb\ncde"}},
      {"only spaces, returns and controls store nothing",
       [](RecordsScene& s) { return s.append(" \r\x01\x02\t "); }, false, {}},
      {"10000 letters keep 8192 and are cut", [&](RecordsScene& s) { return s.append(letters(10000)); }, true,
       {letters(8192)}, true},
      {"exactly 8192 letters are whole", [&](RecordsScene& s) { return s.append(letters(8192)); }, true,
       {letters(8192)}, false},
      {"a character that does not fit ends the text",
       [&](RecordsScene& s) { return s.append(letters(8190) + "\xf0\x9f\x98\x80" "b"); }, true, {letters(8190)},
       true},
      {"the same text within 300000 ms is a repeat",
       [](RecordsScene& s) {
         (void)s.append("same", kRecordsNow - 299'999);
         // The window is open at its far end: an age of 299999 ms is a repeat, and 300000 in the
         // next case is not.
         return s.append("same");
       },
       false,
       {"same"}},
      {"at exactly 300000 ms it is stored again",
       [](RecordsScene& s) {
         (void)s.append("same", kRecordsNow - 300'000);
         return s.append("same");
       },
       true,
       {"same", "same"}},
      {"the same text of another application is stored",
       [](RecordsScene& s) {
         (void)s.append("same", kRecordsNow - 1);
         // Text and time alone would make this a repeat; the other bundle identifier is what gets
         // it stored.
         return s.append("same", kRecordsNow, "org.example.Atlas");
       },
       true,
       {"same", "same"}},
      {"a repeat of an older record is stored",
       [](RecordsScene& s) {
         (void)s.append("old", kRecordsNow - 2);
         (void)s.append("new", kRecordsNow - 1);
         // The comparison is with the newest record, here new, and not with the equal text two
         // milliseconds back.
         return s.append("old");
       },
       true,
       {"old", "new", "old"}},
      {"a newest record in the future makes an equal sample a repeat",
       [](RecordsScene& s) {
         (void)s.append("ahead", kRecordsNow + 30'000);
         // The stored record is 30000 ms ahead of this sample, so its age is negative. That counts
         // as inside the window and not as too far apart.
         return s.append("ahead");
       },
       false,
       {"ahead"}},
      {"60 s ahead is accepted", [](RecordsScene& s) { return s.append("x", kRecordsNow + 60'000); }, true, {"x"}},
      {"60 s and a millisecond ahead is refused", [](RecordsScene& s) { return s.append("x", kRecordsNow + 60'001); },
       std::unexpected(store::Failure{invalid}),
       {}},
      {"a bundle identifier holding a space is refused",
       [](RecordsScene& s) { return s.append("x", kRecordsNow, "org.example Notes"); },
       std::unexpected(store::Failure{invalid}),
       {}},
      {"an application no longer allowed: refused by the re-check, nothing stored",
       [](RecordsScene& s) {
         // The failure carries the re-check's own message, and its second member is set, which
         // sets it apart from the other refusals in this table.
         return s.append("x", kRecordsNow, std::string(kNotes),
                         [] { return support::fail(std::string(policy::kNotAllowed)); });
       },
       std::unexpected(store::Failure{std::string(policy::kNotAllowed), true}),
       {}},
      {"the collection run moved during the write: nothing stored",
       [](RecordsScene& s) {
         // The re-check itself succeeds but advances the generation while it runs. The append must
         // therefore compare generations after the re-check and before the commit, or the record
         // would be kept.
         return s.append("x", kRecordsNow, std::string(kNotes), [&s] {
           s.runtime.advance_generation();
           return support::ok();
         });
       },
       std::unexpected(store::Failure{std::string(store::kChangedBeforeCommit)}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordsScene scene;
    EXPECT_EQ(c.act(scene), c.answer);
    // Read back after refusals too, since an error alone would not show that the transaction left
    // nothing behind.
    const auto stored = scene.all();
    std::vector<std::string> texts;
    for (const auto& r : stored) texts.push_back(r.text);
    EXPECT_EQ(texts, c.texts);
    // front() on an empty list is undefined, and several cases store nothing.
    if (!stored.empty()) {
      EXPECT_EQ(stored.front().truncated, c.truncated);
    }
  }
}

TEST(HistoryAppend, AnEmptyTextDoesNotCreateTheDatabase) {
  RecordsScene scene;
  // Cleaning leaves no text, and the append answers false at that point, before it opens the
  // store.
  EXPECT_EQ(scene.append("\r\n \x01"), store::Appended(false));
  EXPECT_FALSE(fs::exists(scene.folder / "history.sqlite3"));
}

TEST(HistoryAppend, NamesAreBoundedAndSearchesSeeTheLowerCase) {
  RecordsScene scene;
  const std::string long_name(250, 'N');
  std::string with_line_feed(250, 'N');
  // The name is cut to 200 characters first and the line feed dropped after that, which leaves
  // 199. The other way round, 249 letters would remain and be cut to 200.
  with_line_feed[10] = '\n';
  ASSERT_TRUE(scene.append("one", kRecordsNow - 1, std::string(kNotes), [] { return support::ok(); }, long_name));
  ASSERT_TRUE(scene.append("two", kRecordsNow, std::string(kNotes), [] { return support::ok(); }, with_line_feed));
  const auto stored = scene.all();
  ASSERT_EQ(stored.size(), 2u);
  // The newest record comes first, so index 0 is the name with the line feed and index 1 the plain
  // long one.
  EXPECT_EQ(stored[0].application.size(), 199u);
  EXPECT_EQ(stored[1].application, std::string(200, 'N'));
  EXPECT_TRUE(store::uuid_text(stored[0].id));
}

TEST(HistoryAppend, ARefusedReCheckKeepsWhatTheFirstPruneRemoved) {
  RecordsScene scene;
  // The append's own clock is set back eight days as well, so the record is fresh when it is
  // stored and expired by kRecordsNow under the seven days of retention.
  ASSERT_TRUE(scene.append("expired", kRecordsNow - 8 * store::kDayMs, std::string(kNotes),
                           [] { return support::ok(); }, "Notes", kRecordsNow - 8 * store::kDayMs));
  // This append prunes inside its transaction before the re-check refuses. The refusal rolls the
  // whole transaction back, and the deletion with it.
  const auto refused = scene.append("new", kRecordsNow, std::string(kNotes),
                                    [] { return support::fail(std::string(policy::kPaused)); });
  ASSERT_FALSE(refused);
  // Read back without a prune: the expired record is still there.
  auto database = store::Store::open(scene.folder);
  ASSERT_TRUE(database);
  // Counted with plain SQL because a query would prune, and so hide what the rollback restored.
  auto count = database->statement("SELECT COUNT(*) FROM records");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), store::Step::row);
  EXPECT_EQ(count->integer(0), 1);
}

TEST(HistoryQuery, PagesFollowTheKeysetAcrossABoundary) {
  RecordsScene scene;
  // 51 records: the 50th and 51st share one capture time.
  {
    auto database = store::Store::open(scene.folder);
    ASSERT_TRUE(database);
    for (unsigned i = 0; i < 51; ++i) {
      // Times fall by one millisecond up to i = 49, and i = 50 gets the same time as 49. The ids
      // fall with i throughout, so the order by time and then id is simply the order of i.
      const std::int64_t at = kRecordsNow - std::min<std::int64_t>(i, 49);
      ASSERT_TRUE(database->execute("INSERT INTO records VALUES (?,?,?,?,?,?,?)",
                                    {record_uuid(1000 - i), at, std::string(kNotes), std::string("Notes"),
                                     "text " + std::to_string(i), "text " + std::to_string(i), std::int64_t{0}}));
    }
  }
  // A default query has a page size of 50, which ends the page between the two records that share
  // a time.
  auto first = scene.history.query({}, kRecordsNow, 7);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->records.size(), 50u);
  // A cursor is given because one more record follows. It names the last record handed out, not
  // the next one.
  ASSERT_TRUE(first->cursor);
  EXPECT_EQ(first->cursor->id, first->records.back().id);
  EXPECT_EQ(first->cursor->captured_at, kRecordsNow - 49);
  EXPECT_EQ(first->records.back().id, record_uuid(1000 - 49));

  ComputerHistoryQuery next;
  next.cursor = first->cursor;
  auto second = scene.history.query(next, kRecordsNow, 7);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->records.size(), 1u);
  // The remaining record has the cursor's time and a smaller id. Comparing times alone would
  // either skip it or hand out the previous record again.
  EXPECT_EQ(second->records[0].id, record_uuid(1000 - 50));
  EXPECT_FALSE(second->cursor);

  // Exactly a page: no cursor.
  auto exact = scene.history.query(limited(51), kRecordsNow, 7);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->records.size(), 51u);
  EXPECT_FALSE(exact->cursor);
  // The JSON of a page: records newest first, then the cursor.
  const auto json = support::json::OrderedJson(*first);
  EXPECT_EQ(json["cursor"].dump(), R"({"capturedAt":)" + std::to_string(kRecordsNow - 49) + R"(,"id":")" +
                                       record_uuid(1000 - 49) + R"("})");
  EXPECT_EQ(json["records"][0].dump(), R"({"id":")" + record_uuid(1000) + R"(","capturedAt":)" +
                                           std::to_string(kRecordsNow) +
                                           R"(,"bundleId":"org.example.Notes","application":"Notes","text":"text 0",)"
                                           R"("truncated":false})");
}

TEST(HistoryQuery, SearchesMatchAnyCaseAndTakePercentAndUnderscoreLiterally) {
  RecordsScene scene;
  const std::vector<std::string> texts = {"Straße ÄRGER", "100% sure", "snake_case", "plain words", "ΣΊΣΥΦΟΣ"};
  // The first text gets now - 5 and the last now - 1, so results come back in the reverse of the
  // list above.
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(scene.append(texts[i], kRecordsNow - static_cast<std::int64_t>(texts.size() - i)));
  struct Case {
    std::string search;
    std::vector<std::string> found;
  };
  // The search is trimmed and lowered before it is matched. Taken as a wildcard, either the
  // percent sign or the underscore would find all five texts. The Greek case depends on the
  // word-final sigma: lowering the capitals letter by letter would end in σ, and the searched ς
  // would not be found.
  const std::vector<Case> cases = {
      {"  ärger ", {"Straße ÄRGER"}},
      {"STRASSE", {}},  // lower case, not case folding
      {"straße", {"Straße ÄRGER"}},
      {"%", {"100% sure"}},
      {"_", {"snake_case"}},
      {"σίσυφος", {"ΣΊΣΥΦΟΣ"}},
      {"   ", {"ΣΊΣΥΦΟΣ", "plain words", "snake_case", "100% sure", "Straße ÄRGER"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto page = scene.history.query(searching(c.search), kRecordsNow, 7);
    ASSERT_TRUE(page) << page.error();
    std::vector<std::string> found;
    for (const auto& r : page->records) found.push_back(r.text);
    EXPECT_EQ(found, c.found);
  }
}

TEST(HistoryQuery, InvalidQueriesAreRefusedBeforeTheDatabaseIsOpened) {
  const ComputerHistoryQuery valid;
  // Starts from the default query and applies one change, so a refusal can be put down to that
  // change.
  const auto with = [](std::function<void(ComputerHistoryQuery&)> change) {
    ComputerHistoryQuery q;
    change(q);
    return q;
  };
  struct Case {
    std::string name;
    ComputerHistoryQuery query;
    bool accepted;
  };
  // The search length is measured before trimming: 513 spaces are refused although nothing would
  // be left of them. Both limits of the page size are inclusive, since and until may be equal, and
  // a cursor id may stand in braces as long as it is a UUID inside.
  const std::vector<Case> cases = {
      {"empty", valid, true},
      {"512 bytes of search", with([](auto& q) { q.search = std::string(512, 'a'); }), true},
      {"513 bytes of spaces", with([](auto& q) { q.search = std::string(513, ' '); }), false},
      {"a NUL in the search", with([](auto& q) { q.search = std::string("a\0b", 3); }), false},
      {"limit 0", with([](auto& q) { q.limit = 0; }), false},
      {"limit 1", with([](auto& q) { q.limit = 1; }), true},
      {"limit 100", with([](auto& q) { q.limit = 100; }), true},
      {"limit 101", with([](auto& q) { q.limit = 101; }), false},
      {"since after until", with([](auto& q) { q.since = 5, q.until = 4; }), false},
      {"since equal to until", with([](auto& q) { q.since = 5, q.until = 5; }), true},
      {"a negative since", with([](auto& q) { q.since = -1; }), false},
      {"until past the safe integers", with([](auto& q) { q.until = policy::kMaxSafeInteger + 1; }), false},
      {"a cursor id that is no UUID", with([](auto& q) { q.cursor = policy::ComputerHistoryCursor{1, "x"}; }), false},
      {"a cursor in braces", with([](auto& q) { q.cursor = policy::ComputerHistoryCursor{1, "{" + record_uuid(1) + "}"}; }),
       true},
      {"a cursor before 0", with([](auto& q) { q.cursor = policy::ComputerHistoryCursor{-1, record_uuid(1)}; }), false},
      {"a malformed bundle identifier", with([](auto& q) { q.bundle_id = "notes"; }), false},
  };
  test_support::ScratchDir dir;
  // One store serves all cases. Its folder holds no records, so an accepted query succeeds with an
  // empty page.
  const store::Store history(dir / "computer-history");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = history.query(c.query, kRecordsNow, 7);
    if (c.accepted) {
      EXPECT_TRUE(page) << page.error();
    } else {
      EXPECT_EQ(page ? std::string("accepted") : page.error(), policy::kInvalidQuery);
    }
  }
}

TEST(HistoryQuery, TheQueryRecordReadsOnlyItsOwnKeys) {
  using support::json::Json;
  const auto read = [](const std::string& text) {
    // The parse result is dereferenced unchecked, so each text passed in must be valid JSON. What
    // is under test is the decoding into the record.
    return support::json::decode<ComputerHistoryQuery>(*support::json::parse_strict(text));
  };
  auto full = read(R"({"search":"a","bundleId":null,"since":1,"until":null,"cursor":{"capturedAt":5,"id":"x"},"limit":3})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->search, "a");
  EXPECT_EQ(full->since, 1);
  // Decoding checks the shape and not the value: x is taken as a cursor id here, while running
  // such a query refuses it for not being a UUID.
  EXPECT_EQ(full->cursor->id, "x");
  EXPECT_EQ(full->limit, 3u);
  EXPECT_TRUE(read("{}"));
  // The array form goes by position and may stop early; these three are the search, the bundle
  // identifier and since.
  EXPECT_TRUE(read(R"(["a",null,1])"));
  // null stands for absence in the optional fields, such as bundleId above, but the search is a
  // plain text and has to be left out instead.
  EXPECT_FALSE(read(R"({"search":null})"));
  EXPECT_FALSE(read(R"({"other":1})"));
  // A cursor needs exactly its two fields, because a position in the order takes both the time and
  // the id.
  EXPECT_FALSE(read(R"({"cursor":{"capturedAt":5}})"));
  EXPECT_FALSE(read(R"({"cursor":{"capturedAt":5,"id":"x","more":1}})"));
  EXPECT_TRUE(read(R"({"cursor":[5,"x"]})"));
  EXPECT_FALSE(read(R"({"limit":-1})"));
  const auto wrong = read("3");
  ASSERT_FALSE(wrong);
  // Looks for part of the message, so the wording around the expected type can change without
  // breaking the test.
  EXPECT_NE(wrong.error().find("expected struct ComputerHistoryQuery"), std::string::npos) << wrong.error();
}

TEST(HistoryRecents, TheEightApplicationsWithTheNewestRecordsEachWithItsNewestName) {
  RecordsScene scene;
  // Nine applications for eight places. App n has its newest record at now - 1000 + 10n + 1, so
  // App0 is the oldest and has to drop out.
  for (unsigned app = 0; app < 9; ++app) {
    const auto bundle = "org.example.App" + std::to_string(app);
    const std::int64_t at = kRecordsNow - 1000 + app * 10;
    // The older record carries another name, so a result that took the name from any record but
    // the newest would show it.
    ASSERT_TRUE(scene.append("old", at, bundle, [] { return support::ok(); }, "Old name"));
    ASSERT_TRUE(scene.append("new", at + 1, bundle, [] { return support::ok(); }, "App " + std::to_string(app)));
  }
  auto recents = scene.history.recents(kRecordsNow, 7);
  ASSERT_TRUE(recents) << recents.error();
  ASSERT_EQ(recents->size(), 8u);
  // App8 starts at now - 1000 + 80, and its second record comes a millisecond later, hence the 81.
  EXPECT_EQ(recents->front(), (computer_history::ComputerHistoryApplication{"org.example.App8", "App 8",
                                                                            kRecordsNow - 1000 + 81}));
  EXPECT_EQ(recents->back().bundle_id, "org.example.App1");
}

TEST(HistoryPreferencesFile, ASaveWritesThePrivateFileWholeAndLeavesNoTemporaryFile) {
  test_support::ScratchDir dir;
  // Neither level exists, so save has to make the parent as well as the private folder.
  const auto folder = dir / "fresh" / "computer-history";
  const store::Store history(folder);
  // The list is already sorted, free of repeats and allowed by the policy, so reading it back
  // through the runtime must give the same value.
  const policy::ComputerHistoryPreferences saved{true, {"org.a.A", "org.b.B"}, 1, 30};
  ASSERT_TRUE(history.save(saved));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700);
  ASSERT_EQ(::stat((folder / "preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  std::ifstream in(folder / "preferences.json");
  // Compared byte for byte: the key order and the absence of spaces and of a final line break are
  // part of what is checked.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"enabled":true,"allowedApps":["org.a.A","org.b.B"],"consentRevision":1,"retentionDays":30})");
  computer_history::Runtime runtime{folder, "edu.orvella.desk"};
  // A failed read falls back to the default preferences, which differ from the saved ones, so it
  // cannot pass as a match.
  EXPECT_EQ(runtime.preferences().value_or(policy::ComputerHistoryPreferences{}), saved);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The exact listing also shows that saving the preferences does not create the database.
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});

  // A folder that is a link: refused before any file is made.
  test_support::ScratchDir other;
  fs::create_directory(other / "real");
  fs::create_directory_symlink(other / "real", other / "computer-history");
  const auto refused = store::Store(other / "computer-history").save(saved);
  EXPECT_EQ(refused ? std::string("saved") : refused.error(), store::kLinkedStorage);
  // A temporary file made through the link would be left in the real folder, or have passed
  // through it; the refusal leaves it empty.
  EXPECT_TRUE(fs::is_empty(other / "real"));
}

}  // namespace
