// What a history store does with one record: the cleaning of its text and
// name, the record test at its bounds, and the transaction of the in-memory
// store (an empty text touching nothing, a repeat, the re-check before the
// insert, the collection run compared before the commit, the retention).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/history/computer_history.hpp"
#include "src/history/computer_history_store.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace store = computer_history::store;
using computer_history::policy::ComputerHistoryRecord;

constexpr std::int64_t kNow = 1'766'000'000'000;

TEST(HistoryStoreRules, CleaningKeepsReadableTextWithinItsBound) {
  struct Case {
    std::string name;
    std::string given;
    std::string kept;
    bool cut = false;
  };
  const std::string almost(8191, 'a');
  const std::vector<Case> cases = {
      {"tab and line feed stay, other controls go",
       "a\tb\nc\rd\x01"
       "e\x7f",
       "a\tb\nc"
       "de"},
      {"C1 controls go, what follows stays", "x\xc2\x85y\xc2\x9fz\xc2\xa0w", "xyz\xc2\xa0w"},
      {"white space trimmed at both ends, Unicode's too", "\xe3\x80\x80 \t\nmid dle\n \xc2\xa0", "mid dle"},
      {"only white space is empty", " \t\n\xe2\x80\x83", ""},
      {"broken UTF-8 reads as U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"8192 ASCII bytes fit", std::string(8192, 'a'), std::string(8192, 'a')},
      {"the 8193rd byte is cut", std::string(8193, 'a'), std::string(8192, 'a'), true},
      {"a character never split", almost + "\xc3\xa9", almost, true},
      {"nothing smaller after the first that does not fit",
       almost + "\xc3\xa9"
                "b",
       almost, true},
      {"dropped controls do not count", std::string(10, '\x01') + std::string(8192, 'a'), std::string(8192, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cleaned = store::clean_text(c.given);
    EXPECT_EQ(cleaned.text, c.kept);
    EXPECT_EQ(cleaned.cut, c.cut);
  }
  EXPECT_EQ(store::bounded_name("Te\txt\n Edit\x01or"), "Text Editor");
  const std::string long_name = std::string(199, 'n') +
                                "\xc3\xa9"
                                "tail";
  EXPECT_EQ(store::bounded_name(long_name), std::string(199, 'n') + "\xc3\xa9");
}

TEST(HistoryStoreRules, TheRecordTestAtItsBounds) {
  const ComputerHistoryRecord good{
      "0b6d5c3e-2f1a-4c7b-9d8e-1a2b3c4d5e6f", kNow, "org.example.Notes.desktop", "Notes", "text", false};
  struct Case {
    std::string name;
    std::function<void(ComputerHistoryRecord&)> change;
    bool valid;
  };
  const std::int64_t days7 = 7 * store::kDayMs;
  const std::vector<Case> cases = {
      {"as sampled", [](ComputerHistoryRecord&) {}, true},
      {"an upper-case UUID", [](ComputerHistoryRecord& r) { r.id = "0B6D5C3E-2F1A-4C7B-9D8E-1A2B3C4D5E6F"; }, true},
      {"a plain UUID", [](ComputerHistoryRecord& r) { r.id = "0b6d5c3e2f1a4c7b9d8e1a2b3c4d5e6f"; }, true},
      {"a UUID in braces", [](ComputerHistoryRecord& r) { r.id = "{0b6d5c3e-2f1a-4c7b-9d8e-1a2b3c4d5e6f}"; }, true},
      {"a UUID URN", [](ComputerHistoryRecord& r) { r.id = "urn:uuid:0b6d5c3e-2f1a-4c7b-9d8e-1a2b3c4d5e6f"; }, true},
      {"not a UUID", [](ComputerHistoryRecord& r) { r.id = "0b6d5c3e-2f1a-4c7b-9d8e-1a2b3c4d5e6g"; }, false},
      {"misplaced hyphens", [](ComputerHistoryRecord& r) { r.id = "0b6d5c3e2-f1a-4c7b-9d8e-1a2b3c4d5e6f"; }, false},
      {"60 s ahead", [&](ComputerHistoryRecord& r) { r.captured_at = kNow + 60'000; }, true},
      {"a millisecond more", [&](ComputerHistoryRecord& r) { r.captured_at = kNow + 60'001; }, false},
      {"the oldest the retention keeps", [&](ComputerHistoryRecord& r) { r.captured_at = kNow - days7; }, true},
      {"a millisecond older", [&](ComputerHistoryRecord& r) { r.captured_at = kNow - days7 - 1; }, false},
      {"a space in the bundle identifier", [](ComputerHistoryRecord& r) { r.bundle_id = "org.example Notes"; }, false},
      {"an empty bundle identifier", [](ComputerHistoryRecord& r) { r.bundle_id.clear(); }, false},
      {"a 200-byte bundle identifier", [](ComputerHistoryRecord& r) { r.bundle_id = std::string(200, 'a'); }, true},
      {"201 bytes", [](ComputerHistoryRecord& r) { r.bundle_id = std::string(201, 'a'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = good;
    c.change(record);
    const auto tested = store::valid_record(record, kNow, 7);
    EXPECT_EQ(tested.has_value(), c.valid);
    if (!tested) {
      EXPECT_EQ(tested.error(), store::kInvalidRecord);
    }
  }
}

struct StoreScene {
  test_support::ScratchDir dir;
  std::shared_ptr<store::MemoryStore> kept = std::make_shared<store::MemoryStore>(dir.path());
  computer_history::Runtime history{dir.path(), "edu.orvella.desk", kept};
  int rechecks = 0;

  static ComputerHistoryRecord record(std::string text, std::int64_t at = kNow,
                                      std::string bundle = "org.example.Notes.desktop") {
    static int made = 0;
    char id[37];
    std::snprintf(id, sizeof id, "0b6d5c3e-2f1a-4c7b-9d8e-%012d", ++made);
    return {id, at, std::move(bundle), "Notes", std::move(text), false};
  }

  store::Appended append(ComputerHistoryRecord r, std::int64_t now = kNow,
                         std::function<support::Status()> recheck = nullptr) {
    const store::Recheck counted = [&, recheck] {
      ++rechecks;
      return recheck ? recheck() : support::ok();
    };
    return kept->append_authorized(std::move(r), now, 7, counted, history, history.generation());
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& row : kept->rows()) out.push_back(row.text);
    return out;
  }
};

TEST(HistoryMemoryStore, AnEmptyTextIsNoRowAndTouchesNothing) {
  StoreScene scene;
  // Not even the record test or the re-check runs.
  auto blank = StoreScene::record(" \x01\n");
  blank.id = "not a uuid";
  const auto appended = scene.append(blank);
  ASSERT_TRUE(appended);
  EXPECT_FALSE(*appended);
  EXPECT_EQ(scene.rechecks, 0);
  EXPECT_TRUE(scene.kept->rows().empty());
}

TEST(HistoryMemoryStore, KeepsTheCleanedRecordAndFlagsACut) {
  StoreScene scene;
  auto record = StoreScene::record("  " + std::string(9000, 'x'));
  record.application = "No\ttes";
  const auto appended = scene.append(record);
  ASSERT_TRUE(appended && *appended);
  const auto rows = scene.kept->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, std::string(8190, 'x'));
  EXPECT_TRUE(rows[0].truncated);
  EXPECT_EQ(rows[0].application, "Notes");
  EXPECT_EQ(scene.rechecks, 1);
}

TEST(HistoryMemoryStore, ARepeatOfTheNewestRowIsNotInserted) {
  struct Case {
    std::string name;
    std::string text;
    std::string bundle;
    std::int64_t later_ms;
    bool inserted;
  };
  const std::string notes = "org.example.Notes.desktop";
  const std::vector<Case> cases = {
      {"the same text 20 s later", "page one", notes, 20'000, false},
      {"the same text after surrounding white space goes", "  page one\n", notes, 20'000, false},
      {"just inside the repeat window", "page one", notes, 299'999, false},
      {"at the end of the repeat window", "page one", notes, 300'000, true},
      {"another text", "page two", notes, 20'000, true},
      {"another application", "page one", "org.example.Atlas.desktop", 20'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreScene scene;
    ASSERT_TRUE(scene.append(StoreScene::record("page one")));
    const auto at = kNow + c.later_ms;
    const auto appended = scene.append(StoreScene::record(c.text, at, c.bundle), at);
    ASSERT_TRUE(appended) << appended.error().message;
    EXPECT_EQ(*appended, c.inserted);
    EXPECT_EQ(scene.kept->rows().size(), c.inserted ? 2u : 1u);
    EXPECT_EQ(scene.rechecks, 2) << "a repeat is re-checked too";
  }
}

TEST(HistoryMemoryStore, RefusalsInsideTheTransactionLeaveTheRowsAsTheyWere) {
  struct Case {
    std::string name;
    std::function<support::Status(StoreScene&)> recheck;
    store::Failure failure;
  };
  const std::vector<Case> cases = {
      {"the re-check refuses",
       [](StoreScene&) {
         return support::Status(support::fail("This application is not allowed for computer history"));
       },
       {"This application is not allowed for computer history", true}},
      {"collection stopped after the re-check",
       [](StoreScene& s) {
         s.history.advance_generation();
         return support::ok();
       },
       {std::string(store::kChangedBeforeCommit), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreScene scene;
    ASSERT_TRUE(scene.append(StoreScene::record("first", kNow - 10 * store::kDayMs), kNow - 10 * store::kDayMs));
    const auto appended = scene.append(StoreScene::record("second"), kNow, [&] { return c.recheck(scene); });
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.failure);
    // Not even the pruning of the old row is kept.
    EXPECT_EQ(scene.texts(), std::vector<std::string>{"first"});
  }
}

TEST(HistoryMemoryStore, AnInvalidRecordIsRefusedBeforeTheTransaction) {
  StoreScene scene;
  const auto appended = scene.append(StoreScene::record("text", kNow + 60'001));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), store::Failure{std::string(store::kInvalidRecord)});
  EXPECT_EQ(scene.rechecks, 0);
}

TEST(HistoryMemoryStore, RowsPastTheRetentionLeaveWithTheNextAppend) {
  StoreScene scene;
  const auto old = kNow - 7 * store::kDayMs;
  ASSERT_TRUE(scene.append(StoreScene::record("oldest kept", old), old));
  ASSERT_TRUE(scene.append(StoreScene::record("one millisecond older", old - 1, "org.example.Atlas.desktop"), old - 1));
  ASSERT_TRUE(scene.append(StoreScene::record("now"), kNow));
  EXPECT_EQ(scene.texts(), (std::vector<std::string>{"oldest kept", "now"}));
}

}  // namespace
