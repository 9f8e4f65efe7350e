// Where sampled texts are kept: the history folder "computer-history" with
// its SQLite database "history.sqlite3" (and SQLite's companion files) and the
// preferences "preferences.json". Every file of the folder is private: the
// folder is 0700 and the files 0600, none may be a symbolic link, and the
// folder and the root it lies in must be this user's.
//
// `Store` is a plain value naming the folder; every operation opens its own
// connection and closes it before it returns. A store appends one record at a
// time inside one transaction that re-checks, just before it inserts, that the
// sample may still be kept, and that the collection run that took it is still
// the current one just before it commits.
//
// The rules every store applies to a record before it keeps it (the cleaning
// of its text and name, the record test) are free functions here; the
// in-memory store keeps rows for as long as it lives (the sampler's tests).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/history/computer_history_policy.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"

namespace computer_history {

// One application of the recent list: its bundle identifier, the name stored
// with its newest record and that record's capture time (ms).
struct ComputerHistoryApplication {
  std::string bundle_id;
  std::string application;
  std::int64_t captured_at = 0;
  bool operator==(const ComputerHistoryApplication&) const = default;
};

namespace store {

inline constexpr std::string_view kDatabaseFile = "history.sqlite3";
inline constexpr std::size_t kMaxTextBytes = 8192;
inline constexpr std::size_t kMaxNameCharacters = 200;
// How far ahead of now a capture may lie, and how close two equal texts of one
// application must be for the later one to be a repeat.
inline constexpr std::int64_t kFutureSlackMs = 60'000;
inline constexpr std::int64_t kRepeatWindowMs = 300'000;
inline constexpr std::int64_t kDayMs = 86'400'000;

inline constexpr std::string_view kHistoryFolder = "computer-history";
inline constexpr std::string_view kPreferencesFile = "preferences.json";
// The database set, tested in this order.
inline constexpr std::string_view kDatabaseSet[] = {"history.sqlite3", "history.sqlite3-journal",
                                                    "history.sqlite3-wal", "history.sqlite3-shm"};
inline constexpr int kBusyTimeoutMs = 1000;
inline constexpr int kMaxPages = 16384;
inline constexpr std::int64_t kMaxRecords = 2000;
inline constexpr std::size_t kMaxRecents = 8;

inline constexpr std::string_view kLinkedStorage = "History storage must not be a symbolic link";
inline constexpr std::string_view kCreateFailed = "Could not create private history storage";
inline constexpr std::string_view kProtectFailed = "Could not protect local history storage";
inline constexpr std::string_view kAccessFailed = "Could not access private history storage";
inline constexpr std::string_view kNotRegular = "History storage is not a regular file";
inline constexpr std::string_view kInspectFailed = "Could not inspect history database files";
inline constexpr std::string_view kIrregularDatabase = "History database files must be regular files";
inline constexpr std::string_view kInvalidPath = "The history storage path is invalid";
inline constexpr std::string_view kOpenFailed = "Could not open local computer history";
inline constexpr std::string_view kInvalidSql = "Invalid internal history query";
inline constexpr std::string_view kInvalidText = "History text contains an invalid character";
inline constexpr std::string_view kPrepareFailed = "Could not prepare the local history database";
inline constexpr std::string_view kBindFailed = "Could not bind the local history query";
inline constexpr std::string_view kCountFailed = "Could not count local history records";
inline constexpr std::string_view kNotPrivateFile = "History storage is not a regular private file";
inline constexpr std::string_view kRemoveFailed = "Could not remove the local history database";
inline constexpr std::string_view kEncodeFailed = "Could not encode history preferences";
inline constexpr std::string_view kSaveFailed = "Could not save history preferences";
inline constexpr std::string_view kReplaceFailed = "Could not replace history preferences";

inline constexpr std::string_view kInvalidRecord = "The captured history record is invalid";
inline constexpr std::string_view kChangedBeforeCommit = "History collection changed before commit";
inline constexpr std::string_view kDatabaseFailed = "The local history database operation failed";

// The caller's conditions, run inside the transaction before the insert.
using Recheck = std::function<support::Status()>;

// The collection run a sample was taken in, as an append sees it: its
// generation now, which the append compares with the sample's just before it
// commits. The collector's runtime is one.
class CollectionRun {
 public:
  virtual ~CollectionRun() = default;
  virtual std::uint64_t generation() const = 0;
};

// Why an append failed. `recheck` marks the refusal of the caller's re-check,
// which the caller reports but does not record as a failure of the history.
struct Failure {
  std::string message;
  bool recheck = false;
  bool operator==(const Failure&) const = default;
};
// Whether a row was inserted (false: an empty text or a repeat), or why not.
using Appended = std::expected<bool, Failure>;

// A text as a record keeps it: tab, line feed and every character from U+0020
// on, except U+007F to U+009F, while they fit into 8192 bytes (the first one
// that does not ends the copy, which then counts as cut), then white space
// trimmed at both ends. Broken UTF-8 reads as U+FFFD.
struct Cleaned {
  std::string text;
  bool cut = false;
};
Cleaned clean_text(std::string_view text);

// An application's name as a record keeps it: its first 200 characters,
// control characters among them dropped.
std::string bounded_name(std::string_view name);

using policy::uuid_text;

// The record test: a UUID id, a bundle identifier of 1 to 200 bytes of ASCII
// letters, digits, ".", "-" and "_", and a capture no later than `now` + 60 s
// and no earlier than `retention_days` before `now`. Else kInvalidRecord.
support::Status valid_record(const policy::ComputerHistoryRecord& record, std::int64_t now_ms,
                             std::uint32_t retention_days);

// The earliest capture time `retention_days` keeps at `now` (saturating).
std::int64_t retention_start(std::int64_t now_ms, std::uint32_t retention_days);

// Text in lower case by Unicode's full mapping (its length may change).
std::string lower_case(std::string_view text);
// Text without Unicode white space at either end.
std::string trim_white_space(std::string_view text);

// Makes sure the folder exists (parents included), is no symbolic link, lies
// in a root that is no link and this user's, is this user's and has mode
// 0700 (set through a descriptor that follows no link).
support::Status private_directory(const std::filesystem::path& path);
// Opens the file read-write without following a link, creating it 0600 when
// missing (with `create_new` only when missing), and answers it as a regular
// file of mode 0600.
support::Result<support::UniqueFd> private_file(const std::filesystem::path& path, bool create_new);

// One parameter of a statement, a prepared statement and its step's answer
// (support/sqlite).
using Value = support::sqlite::Value;
using Statement = support::sqlite::Statement;
using Step = support::sqlite::Step;

// One open connection, closed when it is dropped.
class Database {
 public:
  using Transaction = support::sqlite::Database::Transaction;
  explicit Database(support::sqlite::Database connection) : connection_(std::move(connection)) {}

  support::Result<Statement> statement(std::string_view sql, const std::vector<Value>& parameters = {}) {
    return connection_.statement(sql, parameters);
  }
  // Runs one statement to its end, ignoring its rows.
  support::Status execute(std::string_view sql, const std::vector<Value>& parameters = {}) {
    return connection_.execute(sql, parameters);
  }
  // "BEGIN IMMEDIATE"; rolled back when dropped uncommitted.
  support::Result<Transaction> begin_immediate() { return connection_.begin_immediate(); }
  // Deletes what the retention no longer keeps (before `retention_days`
  // before now, or more than 60 s ahead), then all but the 2000 newest
  // records (newest capture first, then larger id first).
  support::Status prune(std::int64_t now_ms, std::uint32_t retention_days);

 private:
  support::sqlite::Database connection_;
};

// Removes one file of the database set: nothing, or the errno of the failure
// (ENOENT counts as nothing to remove). Tests put a failing one in its place.
using Remove = std::function<int(const std::filesystem::path&)>;
int remove_file(const std::filesystem::path& path);

// The history folder. Every operation opens the database (creating the
// folder and the file when missing), works and closes it again.
class Store {
 public:
  explicit Store(std::filesystem::path directory) : directory_(std::move(directory)) {}
  virtual ~Store() = default;
  Store(const Store&) = default;
  Store& operator=(const Store&) = default;

  const std::filesystem::path& directory() const { return directory_; }

  // Nothing when none of the four names of the database set is there or each
  // is a regular file (no link followed).
  static support::Status validate_files(const std::filesystem::path& directory);
  // The folder and file made private, the database opened (no link
  // followed), its settings applied ("DELETE" journal, secure delete, memory
  // temporaries, at most 16384 pages) and its schema created when missing.
  static support::Result<Database> open(const std::filesystem::path& directory);

  // Prunes, then counts the records.
  support::Result<std::uint32_t> count(std::int64_t now_ms, std::uint32_t retention_days) const;
  // Removes the database set (the companions first, the database last) and
  // leaves a new empty database.
  support::Status clear() const { return clear(remove_file); }
  support::Status clear(const Remove& remove) const;
  // Writes "preferences.json" whole through a temporary file in the folder.
  support::Status save(const policy::ComputerHistoryPreferences& preferences) const;
  // One page of records, newest first, matching the query.
  support::Result<policy::ComputerHistoryPage> query(const policy::ComputerHistoryQuery& query, std::int64_t now_ms,
                                                    std::uint32_t retention_days) const;
  // The (at most 8) applications with the newest records, newest first.
  support::Result<std::vector<ComputerHistoryApplication>> recents(std::int64_t now_ms,
                                                                   std::uint32_t retention_days) const;

  // Appends `record`, in this order: its text cleaned (an empty text ends the
  // call with false, touching nothing) and its name bounded; the record test;
  // then, in one immediate transaction: old rows pruned, a repeat found (the
  // same text and bundle identifier as the newest row, captured less than
  // 300 s before `now_ms`), `recheck` run (its refusal rolls back and is
  // marked), the row inserted unless it repeats, pruned again, and
  // `runtime`'s generation compared with `generation` before the commit
  // (kChangedBeforeCommit). Every failure inside the transaction rolls it back.
  virtual Appended append_authorized(policy::ComputerHistoryRecord record, std::int64_t now_ms,
                                     std::uint32_t retention_days, const Recheck& recheck, const CollectionRun& runtime,
                                     std::uint64_t generation);

 private:
  std::filesystem::path directory_;
};

// A store that keeps its rows in memory, with the same transaction: rows are
// changed on a copy that replaces the kept rows only at the commit.
class MemoryStore final : public Store {
 public:
  using Store::Store;

  Appended append_authorized(policy::ComputerHistoryRecord record, std::int64_t now_ms, std::uint32_t retention_days,
                             const Recheck& recheck, const CollectionRun& runtime, std::uint64_t generation) override;

  // The committed rows, oldest insert first.
  std::vector<policy::ComputerHistoryRecord> rows() const;

 private:
  mutable std::mutex mutex_;
  std::vector<policy::ComputerHistoryRecord> rows_;
};

}  // namespace store

}  // namespace computer_history
