// The history database on real files: the folder and file checks (modes
// tightened, links and folders in the way refused and left as they were,
// roots and folders of another user), the statement layer's refusal of a NUL,
// the retention prune at its bounds and the 2000-record cap, clearing (the
// companions before the database, a removal failing part-way), and a writer
// killed inside its transaction.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/history/computer_history_store.hpp"
#include "support/process.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = computer_history::store;

// Each test makes a scratch folder, points a store::Store at it, and judges the outcome from file
// modes, directory entries and the ids of the rows left. The clock is an argument, so ages are
// exact and independent of when the test runs. insert_row and row_ids go through Store::open with
// plain SQL: the first can place rows of any age, the second reads what is there. Pruning happens
// inside count, so a test that looks at the pruned rows calls count first and row_ids after it.
constexpr std::int64_t kDatabaseNow = 1'766'000'000'000;
constexpr std::int64_t kDay = store::kDayMs;

// Uses lstat so that a link is described itself and not its target. A missing path gives 0, which
// matches neither 0700 nor 0600, and the mask 07777 keeps the setuid, setgid and sticky bits in
// the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Inserts a row as the append does, by position.
void insert_row(const fs::path& folder, const std::string& id, std::int64_t captured_at) {
  // A failed ASSERT here returns from this helper only; the calling test records the failure and
  // runs on.
  auto database = store::Store::open(folder);
  ASSERT_TRUE(database) << database.error();
  // The statement names no columns, so the seven values must stay in the table's column order, and
  // a column added or moved there means changing every such insert in the tests.
  ASSERT_TRUE(database->execute("INSERT INTO records VALUES (?,?,?,?,?,?,?)",
                                {id, captured_at, std::string("org.example.Notes"), std::string("Notes"),
                                 std::string("text"), std::string("text"), std::int64_t{0}}));
}

// A failed open or statement also gives an empty list, so a test that expects rows checks the size
// of the result.
std::vector<std::string> row_ids(const fs::path& folder) {
  std::vector<std::string> out;
  auto database = store::Store::open(folder);
  if (!database) return out;
  // Newest first, and among equal times the larger id first, so the last element is the oldest
  // record with the smallest id.
  auto rows = database->statement("SELECT id FROM records ORDER BY captured_at DESC,id DESC");
  if (!rows) return out;
  while (rows->step() == store::Step::row) out.push_back(rows->text(0));
  return out;
}

// A UUID text made of one number.
std::string numbered_uuid(unsigned n) {
  // The text is 36 characters and its terminator, so 40 bytes are enough. The number is padded to
  // twelve hex digits, which makes text order follow number order: 2 ends in 000000000002 and
  // sorts after 1.
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
  return text;
}

// None of the three levels below the scratch folder exists at the start, so the first count has to
// make the parents, the folder and the database before it can answer 0.
TEST(HistoryDatabaseFiles, OpeningMakesTheFolderAndDatabasePrivate) {
  test_support::ScratchDir root;
  const auto folder = root / "a" / "b" / "computer-history";
  const store::Store history(folder);
  auto counted = history.count(kDatabaseNow, 7);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, 0u);
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(folder / "history.sqlite3"), 0600);
  // No rollback journal remains once count has returned, so its transaction has ended.
  EXPECT_FALSE(fs::exists(folder / "history.sqlite3-journal"));

  // Looser modes left by anything else are tightened again on the next open.
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder / "history.sqlite3").c_str(), 0644);
  ASSERT_TRUE(history.count(kDatabaseNow, 7));
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(folder / "history.sqlite3"), 0600);
}

TEST(HistoryDatabaseFiles, LinksAndFoldersInTheWayAreRefusedAndLeftAsTheyWere) {
  // arrange sets the scene before the store is used, and untouched looks at the same paths after
  // the refusal. Both run again for the second pass, on a new scratch folder.
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& folder)> arrange;
    std::string error;
    std::function<void(const fs::path& root, const fs::path& folder)> untouched;
  };
  const std::string linked(store::kLinkedStorage);
  const std::string irregular(store::kIrregularDatabase);
  const std::string foreign(store::kProtectFailed);
  const std::vector<Case> cases = {
      {"the folder is a link to a real folder",
       [](const fs::path& root, const fs::path& folder) {
         // Makes just the parent, so that the folder's own name is still free for the link.
         fs::create_directories(folder.parent_path());
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", folder);
       },
       linked,
       [](const fs::path& root, const fs::path&) { EXPECT_TRUE(fs::is_empty(root / "elsewhere")); }},
      {"the root is a link",
       [](const fs::path& root, const fs::path&) {
         // Here the link is one level above the history folder, whose path runs through it.
         // Anything the store created on the way would show up in real-root.
         fs::create_directory(root / "real-root");
         fs::create_directory_symlink(root / "real-root", root / "root");
       },
       linked,
       [](const fs::path& root, const fs::path&) { EXPECT_TRUE(fs::is_empty(root / "real-root")); }},
      {"the database is a link",
       [](const fs::path& root, const fs::path& folder) {
         fs::create_directories(folder);
         // The temporary stream is closed at the end of this statement, so the bytes are in the
         // file before the link to it is made.
         std::ofstream(root / "target") << "kept";
         fs::create_symlink(root / "target", folder / "history.sqlite3");
       },
       irregular,
       [](const fs::path& root, const fs::path& folder) {
         // Checks both ends: clear must not have removed the link, and neither call may have
         // written through it to the target.
         EXPECT_TRUE(fs::is_symlink(folder / "history.sqlite3"));
         std::ifstream in(root / "target");
         EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
       }},
      {"a folder named like a companion",
       [](const fs::path&, const fs::path& folder) { fs::create_directories(folder / "history.sqlite3-wal"); },
       irregular,
       [](const fs::path&, const fs::path& folder) {
         // The companion names are checked before the database is made: the folder is still there
         // and no database has appeared beside it.
         EXPECT_TRUE(fs::is_directory(folder / "history.sqlite3-wal"));
         EXPECT_FALSE(fs::exists(folder / "history.sqlite3"));
       }},
      {"the folder is another user's",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder);
         // Giving a folder to another user takes privilege, so this case and the next need a run
         // as root or with the same right. The group argument of -1 leaves the group as it is.
         ASSERT_EQ(::chown(folder.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       foreign,
       [](const fs::path&, const fs::path& folder) { EXPECT_FALSE(fs::exists(folder / "history.sqlite3")); }},
      {"the root is another user's",
       [](const fs::path& root, const fs::path&) {
         // Just the parent exists and belongs to the other user, so the refusal must come before
         // the history folder is created under it.
         fs::create_directory(root / "root");
         ASSERT_EQ(::chown((root / "root").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       foreign,
       [](const fs::path&, const fs::path& folder) { EXPECT_FALSE(fs::exists(folder)); }},
  };
  for (const auto& c : cases) {
    // Reading and clearing must refuse alike, so each case runs once with count and once with
    // clear.
    for (const bool clearing : {false, true}) {
      SCOPED_TRACE(c.name + (clearing ? " (clear)" : " (count)"));
      test_support::ScratchDir root;
      const auto folder = root / "root" / "computer-history";
      c.arrange(root.path(), folder);
      const store::Store history(folder);
      // The two calls return different result types; folding both into one Status lets a single
      // comparison cover them.
      support::Status answer = support::ok();
      if (clearing) {
        answer = history.clear();
      } else if (auto counted = history.count(kDatabaseNow, 7); !counted) {
        answer = support::fail(counted.error());
      }
      EXPECT_EQ(answer ? std::string("accepted") : answer.error(), c.error);
      c.untouched(root.path(), folder);
    }
  }
}

TEST(HistoryDatabaseFiles, ATextParameterHoldingANulWritesNothing) {
  test_support::ScratchDir root;
  auto database = store::Store::open(root.path());
  ASSERT_TRUE(database) << database.error();
  // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it would
  // end after the first letter. The other six values are acceptable, so the refusal can come from
  // this one alone.
  const auto inserted = database->execute("INSERT INTO records VALUES (?,?,?,?,?,?,?)",
                                          {numbered_uuid(1), kDatabaseNow, std::string("org.example.Notes"),
                                           std::string("Notes"), std::string("a\0b", 3), std::string("ab"),
                                           std::int64_t{0}});
  EXPECT_EQ(inserted ? std::string("written") : inserted.error(), store::kInvalidText);
  // The ten bytes are the eight of SELECT 1, the NUL and the semicolon. SQLite reads a statement
  // up to the first NUL, so without a check the rest would be dropped silently.
  EXPECT_EQ(database->execute(std::string("SELECT 1\0;", 10)).error(), store::kInvalidSql);
  // Reads through a second connection, so it sees what reached the file.
  EXPECT_TRUE(row_ids(root.path()).empty());
}

TEST(HistoryDatabasePrune, RetentionKeepsItsBoundsAndNothingPastThem) {
  struct Case {
    std::string name;
    std::int64_t captured_at;
    std::uint32_t days;
    bool kept;
  };
  // Both ends of the kept range are inclusive: from now minus days times kDay up to now plus 60000
  // ms. With one day, a capture time of now - kDay stays and now - kDay - 1 goes.
  const std::vector<Case> cases = {
      {"exactly one day old", kDatabaseNow - kDay, 1, true},
      {"one millisecond older", kDatabaseNow - kDay - 1, 1, false},
      {"exactly 60 s ahead", kDatabaseNow + 60'000, 1, true},
      {"one millisecond further ahead", kDatabaseNow + 60'001, 1, false},
      {"exactly 90 days old", kDatabaseNow - 90 * kDay, 90, true},
      {"90 days and a millisecond", kDatabaseNow - 90 * kDay - 1, 90, false},
      {"now", kDatabaseNow, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir root;
    // Inserted directly because some of these capture times lie outside the range under test.
    insert_row(root.path(), numbered_uuid(1), c.captured_at);
    const auto counted = store::Store(root.path()).count(kDatabaseNow, c.days);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(*counted, c.kept ? 1u : 0u);
  }
}

TEST(HistoryDatabasePrune, AtMost2000RecordsSurviveTheOldestAndSmallerIdFirstToGo) {
  test_support::ScratchDir root;
  {
    // The inner scope ends this connection before insert_row opens its own.
    auto database = store::Store::open(root.path());
    ASSERT_TRUE(database);
    // One transaction for all 1999 rows avoids a commit, with its disk writes, for each of them.
    ASSERT_TRUE(database->execute("BEGIN"));
    // The ids run from 100 to 2098 and the times from now back to now - 1998, so all of these are
    // newer than the two rows added below.
    for (unsigned i = 0; i < 1999; ++i)
      ASSERT_TRUE(database->execute("INSERT INTO records VALUES (?,?,?,?,?,?,?)",
                                    {numbered_uuid(100 + i), kDatabaseNow - static_cast<std::int64_t>(i),
                                     std::string("org.example.Notes"), std::string("Notes"), std::string("t"),
                                     std::string("t"), std::int64_t{0}}));
    ASSERT_TRUE(database->execute("COMMIT"));
  }
  // Two records share the oldest capture time: the smaller id is the 2001st.
  insert_row(root.path(), numbered_uuid(2), kDatabaseNow - 5000);
  // Added after id 2, so a prune that dropped the earliest inserted row would remove the wrong one
  // and fail the checks below.
  insert_row(root.path(), numbered_uuid(1), kDatabaseNow - 5000);
  // One day of retention easily covers an age of 5000 ms, so the cap alone brings 2001 rows down
  // to 2000.
  const auto counted = store::Store(root.path()).count(kDatabaseNow, 1);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, 2000u);
  const auto ids = row_ids(root.path());
  ASSERT_EQ(ids.size(), 2000u);
  EXPECT_EQ(ids.back(), numbered_uuid(2));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), numbered_uuid(1)), 0);
}

TEST(HistoryDatabaseClear, LeavesAnEmptyDatabaseAndThePreferences) {
  test_support::ScratchDir root;
  const store::Store history(root / "computer-history");
  // The folder does not exist yet, and clearing it still succeeds.
  ASSERT_TRUE(history.clear());
  // value_or(99) turns an error into a number that cannot equal the expected 0.
  EXPECT_EQ(history.count(kDatabaseNow, 7).value_or(99), 0u);

  insert_row(history.directory(), numbered_uuid(1), kDatabaseNow);
  std::ofstream(history.directory() / "preferences.json") << "{}";
  // Written after insert_row has finished, so no connection meets this made-up companion before
  // clear removes it.
  std::ofstream(history.directory() / "history.sqlite3-shm") << "old";
  ASSERT_TRUE(history.clear());
  EXPECT_EQ(history.count(kDatabaseNow, 7).value_or(99), 0u);
  EXPECT_TRUE(fs::exists(history.directory() / "preferences.json"));
  EXPECT_FALSE(fs::exists(history.directory() / "history.sqlite3-shm"));
  // The database standing here has replaced the removed one, so its private mode is checked
  // afresh.
  EXPECT_EQ(mode_of(history.directory() / "history.sqlite3"), 0600);
}

// The companions go first because SQLite ties a journal to its database by name. A journal that
// outlived its database could be played back into a new file of that name. When a removal fails,
// clear stops, so the database is still there for whatever companion remains.
TEST(HistoryDatabaseClear, ARemovalFailingPartWayLeavesTheDatabaseAndItsJournalTogether) {
  test_support::ScratchDir root;
  const store::Store history(root.path());
  insert_row(root.path(), numbered_uuid(1), kDatabaseNow);
  std::ofstream(root / "history.sqlite3-journal") << "journal";
  std::vector<std::string> asked;
  // A Remove answers with an errno value, 0 meaning success. This one reports the journal as busy
  // without touching it and really removes anything else it is asked for.
  const store::Remove failing_journal = [&](const fs::path& path) {
    asked.push_back(path.filename().string());
    return path.filename() == "history.sqlite3-journal" ? EBUSY : store::remove_file(path);
  };
  const auto cleared = history.clear(failing_journal);
  EXPECT_EQ(cleared ? std::string("cleared") : cleared.error(), store::kRemoveFailed);
  // One name was asked for: the first failure ends the run.
  EXPECT_EQ(asked, std::vector<std::string>{"history.sqlite3-journal"});
  EXPECT_TRUE(fs::exists(root / "history.sqlite3"));
  EXPECT_TRUE(fs::exists(root / "history.sqlite3-journal"));

  // A failure at the last companion still leaves the database in place.
  asked.clear();
  // The journal from above is still there and is now really removed. No -wal file was written, and
  // the run still gets past that name to -shm, so a companion that does not exist is no failure.
  const store::Remove failing_shm = [&](const fs::path& path) {
    asked.push_back(path.filename().string());
    return path.filename() == "history.sqlite3-shm" ? EIO : store::remove_file(path);
  };
  EXPECT_FALSE(history.clear(failing_shm));
  EXPECT_EQ(asked, (std::vector<std::string>{"history.sqlite3-journal", "history.sqlite3-wal", "history.sqlite3-shm"}));
  EXPECT_TRUE(fs::exists(root / "history.sqlite3"));
}

TEST(HistoryDatabaseCrash, AWriterKilledInsideItsTransactionLeavesTheEarlierRecords) {
  test_support::ScratchDir root;
  insert_row(root.path(), numbered_uuid(1), kDatabaseNow);
  // Two committed rows are the state that must come back after the crash.
  insert_row(root.path(), numbered_uuid(2), kDatabaseNow);

  support::process::Options options;
  options.executable = test_support::bin_dir() / "history_crash_writer";
  options.arguments = {root.path().string(), std::to_string(kDatabaseNow)};
  // The pipe carries the writer's signal that its insert is done; killing it earlier would not
  // test an open transaction.
  options.stdout_ = support::process::Stdio::pipe;
  auto child = support::process::spawn(options);
  ASSERT_TRUE(child) << child.error();
  support::process::LineReader out(child->take_stdout(), 4096);
  // Blocks until the writer reports or 30 seconds pass, so a writer that hangs fails the test and
  // does not stall it.
  const auto line = out.next(std::chrono::seconds(30));
  ASSERT_TRUE(line && line->kind == support::process::LineReader::Kind::line);
  ASSERT_EQ(line->text, "inserted");
  // The transaction's pages have reached the database file: its journal is hot.
  EXPECT_TRUE(fs::exists(root / "history.sqlite3-journal"));
  // SIGKILL cannot be caught, so the writer gets no chance to roll back or to delete its journal.
  // Waiting for it afterwards makes sure its file locks are gone.
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  (void)child->wait_for(std::chrono::seconds(30));

  // Opening the database for this count makes SQLite find the hot journal and put the old pages
  // back before any row is read.
  const auto counted = store::Store(root.path()).count(kDatabaseNow, 7);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, 2u);
  {
    auto database = store::Store::open(root.path());
    ASSERT_TRUE(database);
    auto check = database->statement("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->step(), store::Step::row);
    EXPECT_EQ(check->text(0), "ok");
  }
  // The journal is deleted once it has been played back; one still here would mean the recovery
  // had not finished.
  EXPECT_FALSE(fs::exists(root / "history.sqlite3-journal"));
}

}  // namespace
