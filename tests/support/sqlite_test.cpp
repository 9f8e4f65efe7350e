/*
 * Runs the SQLite wrapper against a real database file in a temporary folder that is made for each
 * test and removed after it. The fixture opens the file and makes the notes table, the tests write
 * through execute or a transaction, and the rows are read back in id order to show what was
 * stored. Refusals are told apart by the strings handed to open.
 */
#include "support/sqlite.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
namespace sqlite = support::sqlite;

// The strings go in by position, and the tests below compare errors with these exact words.
constexpr sqlite::Texts kTexts{"bad path", "not opened", "bad sql", "bad text", "not prepared", "not bound", "failed"};

class SqliteFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the six X characters, so this has to be a
    // writable array.
    char pattern[] = "/tmp/sqlite-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    // With an error code to fill, remove_all reports a failed removal there and does not throw out
    // of the teardown.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  sqlite::Database open() {
    auto database = sqlite::Database::open(folder_ / "test.sqlite3", kTexts, 100);
    EXPECT_TRUE(database) << database.error();
    EXPECT_TRUE(database->execute("CREATE TABLE IF NOT EXISTS notes (id INTEGER, body TEXT)"));
    return std::move(*database);
  }
  static std::vector<std::string> bodies(sqlite::Database& database) {
    std::vector<std::string> out;
    auto rows = database.statement("SELECT body FROM notes ORDER BY id");
    // A fatal assertion cannot be used in a function that returns a value. The loop below tests
    // rows again, so a refused statement gives an empty vector.
    EXPECT_TRUE(rows);
    while (rows && rows->step() == sqlite::Step::row) out.push_back(rows->text(0));
    return out;
  }
  fs::path folder_;
};

TEST_F(SqliteFolder, ParametersAreBoundAsValuesNeverAsSql) {
  auto database = open();
  const std::string hostile = "x'); DROP TABLE notes; --";
  ASSERT_TRUE(database.execute("INSERT INTO notes VALUES (?, ?)", {std::int64_t{1}, hostile}));
  ASSERT_TRUE(database.execute("INSERT INTO notes VALUES (?, ?)", {std::int64_t{2}, std::string("caf\xc3\xa9")}));
  EXPECT_EQ(bodies(database), (std::vector<std::string>{hostile, "caf\xc3\xa9"}));
  // The ids are 1 and 2, so with 1 bound the condition id > 1 leaves one row to count.
  auto count = database.statement("SELECT COUNT(*) FROM notes WHERE id > ?", {std::int64_t{1}});
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), sqlite::Step::row);
  EXPECT_EQ(count->integer(0), 1);
  EXPECT_EQ(count->step(), sqlite::Step::done);
}

TEST_F(SqliteFolder, EachRefusalHasTheOwnersText) {
  auto database = open();
  struct Case {
    std::string sql;
    std::vector<sqlite::Value> parameters;
    const char* text;
  };
  // The s suffix keeps the bytes after the NUL, which a plain literal would lose. A missing table
  // is found while the statement is compiled, hence "not prepared" and not "failed".
  const Case cases[] = {
      {"SELECT 1\0; DROP TABLE notes"s, {}, "bad sql"},
      {"INSERT INTO notes VALUES (1, ?)", {"a\0b"s}, "bad text"},
      {"SELEC nothing", {}, "not prepared"},
      {"SELECT ?", {std::int64_t{1}, std::int64_t{2}}, "not bound"},
      {"INSERT INTO missing VALUES (1)", {}, "not prepared"},
  };
  for (const auto& c : cases) {
    const auto run = database.execute(c.sql, c.parameters);
    ASSERT_FALSE(run) << c.sql;
    EXPECT_EQ(run.error(), c.text) << c.sql;
  }
  EXPECT_TRUE(bodies(database).empty());
  // A link is never opened.
  fs::create_symlink(folder_ / "test.sqlite3", folder_ / "link.sqlite3");
  // The link's target is the valid database opened above, so the refusal comes from the link
  // itself.
  const auto linked = sqlite::Database::open(folder_ / "link.sqlite3", kTexts, 100);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "not opened");
}

TEST_F(SqliteFolder, ATransactionLandsOnlyWhenCommitted) {
  auto database = open();
  {
    auto dropped = database.begin_immediate();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(database.execute("INSERT INTO notes VALUES (1, 'dropped')"));
  }  // rolled back
  {
    auto kept = database.begin_immediate();
    ASSERT_TRUE(kept);
    ASSERT_TRUE(database.execute("INSERT INTO notes VALUES (2, 'kept')"));
    ASSERT_TRUE(kept->commit());
  }
  EXPECT_EQ(bodies(database), std::vector<std::string>{"kept"});
  // Another connection cannot begin while this one holds the write lock.
  auto held = database.begin_immediate();
  // Declared after database, so it is destroyed first, while its connection is still open.
  ASSERT_TRUE(held);
  auto other = sqlite::Database::open(folder_ / "test.sqlite3", kTexts, 0);
  ASSERT_TRUE(other);
  const auto blocked = other->begin_immediate();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "failed");
}

}  // namespace
