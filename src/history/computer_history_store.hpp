// Where sampled texts are kept: the history store of one history folder. A
// store appends one record at a time inside one transaction that re-checks,
// just before it inserts, that the sample may still be kept, and that the
// collection run that took it is still the current one just before it commits.
//
// The rules every store applies to a record before it keeps it (the cleaning
// of its text and name, the record test) are here; the in-memory store keeps
// rows for as long as it lives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/history/computer_history_policy.hpp"
#include "support/result.hpp"

namespace computer_history {

class Runtime;

namespace store {

inline constexpr std::string_view kDatabaseFile = "history.sqlite3";
inline constexpr std::size_t kMaxTextBytes = 8192;
inline constexpr std::size_t kMaxNameCharacters = 200;
// How far ahead of now a capture may lie, and how close two equal texts of one
// application must be for the later one to be a repeat.
inline constexpr std::int64_t kFutureSlackMs = 60'000;
inline constexpr std::int64_t kRepeatWindowMs = 300'000;
inline constexpr std::int64_t kDayMs = 86'400'000;

inline constexpr std::string_view kInvalidRecord = "The captured history record is invalid";
inline constexpr std::string_view kChangedBeforeCommit = "History collection changed before commit";
inline constexpr std::string_view kDatabaseFailed = "The local history database operation failed";

// The caller's conditions, run inside the transaction before the insert.
using Recheck = std::function<support::Status()>;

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

// Whether `id` is a UUID in one of its text forms: 32 hexadecimal digits of
// either case, plain, hyphenated, hyphenated in braces, or as a URN.
bool uuid_text(std::string_view id);

// The record test: a UUID id, a bundle identifier of 1 to 200 bytes of ASCII
// letters, digits, ".", "-" and "_", and a capture no later than `now` + 60 s
// and no earlier than `retention_days` before `now`. Else kInvalidRecord.
support::Status valid_record(const policy::ComputerHistoryRecord& record, std::int64_t now_ms,
                             std::uint32_t retention_days);

// The earliest capture time `retention_days` keeps at `now` (saturating).
std::int64_t retention_start(std::int64_t now_ms, std::uint32_t retention_days);

class Store {
 public:
  explicit Store(std::filesystem::path directory) : directory_(std::move(directory)) {}
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The folder in which the store keeps kDatabaseFile.
  const std::filesystem::path& directory() const { return directory_; }

  // Appends `record`, in this order: its text cleaned (an empty text ends the
  // call with false, touching nothing) and its name bounded; the record test;
  // then, in one transaction: old rows pruned, a repeat found (the same text
  // and bundle identifier as the newest row, captured less than 300 s before
  // `now_ms`), `recheck` run (its refusal rolls back and is marked), the row
  // inserted unless it repeats, pruned again, and `runtime`'s generation
  // compared with `generation` before the commit (kChangedBeforeCommit).
  // Every failure inside the transaction rolls it back.
  virtual Appended append_authorized(policy::ComputerHistoryRecord record, std::int64_t now_ms,
                                     std::uint32_t retention_days, const Recheck& recheck, const Runtime& runtime,
                                     std::uint64_t generation) = 0;

 private:
  std::filesystem::path directory_;
};

// A store that keeps its rows in memory, with the same transaction: rows are
// changed on a copy that replaces the kept rows only at the commit.
class MemoryStore final : public Store {
 public:
  using Store::Store;

  Appended append_authorized(policy::ComputerHistoryRecord record, std::int64_t now_ms, std::uint32_t retention_days,
                             const Recheck& recheck, const Runtime& runtime, std::uint64_t generation) override;

  // The committed rows, oldest insert first.
  std::vector<policy::ComputerHistoryRecord> rows() const;

 private:
  mutable std::mutex mutex_;
  std::vector<policy::ComputerHistoryRecord> rows_;
};

}  // namespace store

}  // namespace computer_history
