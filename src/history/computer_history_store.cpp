#include "src/history/computer_history_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace computer_history::store {

namespace {

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMost : kLeast;
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMost : kLeast;
  return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kLeast : kMost;
  return out;
}

// A control character that no record keeps (tab and line feed are kept in texts).
bool dropped_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Calls `each(code point, byte offset, byte length)` for every character of
// well-formed UTF-8 `text`.
template <class F>
void each_code_point(std::string_view text, F&& each) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(text, at, length);
    if (!c || length == 0) break;  // not reached: the text is well formed
    each(*c, at, length);
    at += length;
  }
}

bool record_bundle_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// Drops the rows that the retention no longer keeps.
void prune_kept_rows(std::vector<policy::ComputerHistoryRecord>& rows, std::int64_t now_ms,
                     std::uint32_t retention_days) {
  const auto start = retention_start(now_ms, retention_days);
  std::erase_if(rows, [&](const auto& row) { return row.captured_at < start; });
}

}  // namespace

std::string trim_white_space(std::string_view text) { return std::string(support::utf8::trim(text)); }

std::string lower_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

Cleaned clean_text(std::string_view text) {
  const std::string whole = support::utf8::lossy(text);
  Cleaned out;
  out.text.reserve(std::min(whole.size(), kMaxTextBytes));
  bool stopped = false;
  each_code_point(whole, [&](char32_t c, std::size_t at, std::size_t length) {
    if (stopped) return;
    if (c != U'\t' && c != U'\n' && dropped_control(c)) return;
    if (out.text.size() + length > kMaxTextBytes) {
      stopped = true;
      out.cut = true;
      return;
    }
    out.text.append(whole, at, length);
  });
  out.text = trim_white_space(out.text);
  return out;
}

std::string bounded_name(std::string_view name) {
  const std::string whole = support::utf8::lossy(name);
  std::string out;
  std::size_t characters = 0;
  each_code_point(whole, [&](char32_t c, std::size_t at, std::size_t length) {
    if (++characters > kMaxNameCharacters || dropped_control(c)) return;
    out.append(whole, at, length);
  });
  return out;
}

std::int64_t retention_start(std::int64_t now_ms, std::uint32_t retention_days) {
  return saturating_sub(now_ms, saturating_mul(static_cast<std::int64_t>(retention_days), kDayMs));
}

support::Status valid_record(const policy::ComputerHistoryRecord& record, std::int64_t now_ms,
                             std::uint32_t retention_days) {
  const auto& bundle = record.bundle_id;
  const bool bundle_ok =
      !bundle.empty() && bundle.size() <= policy::kMaxIdentifier && std::ranges::all_of(bundle, record_bundle_byte);
  const bool time_ok = record.captured_at <= saturating_add(now_ms, kFutureSlackMs) &&
                       record.captured_at >= retention_start(now_ms, retention_days);
  if (!uuid_text(record.id) || !bundle_ok || !time_ok) return support::fail(std::string(kInvalidRecord));
  return support::ok();
}

// ---- the folder and its files ------------------------------------------------------

namespace {

namespace fs = std::filesystem;

support::Status history_store_fail(std::string_view message) { return support::fail(std::string(message)); }

// Refuses an entry that is a symbolic link (`linked`), or (for folders) one
// that is another user's (`foreign`). A missing entry passes.
support::Status own_entry(const fs::path& path, std::string_view linked, std::string_view foreign) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return support::ok();
  if (S_ISLNK(st.st_mode)) return history_store_fail(linked);
  if (st.st_uid != ::geteuid()) return history_store_fail(foreign);
  return support::ok();
}

// The four paths of the database set, in their order.
std::vector<fs::path> history_database_set(const fs::path& directory) {
  std::vector<fs::path> out;
  for (const auto name : kDatabaseSet) out.push_back(directory / std::string(name));
  return out;
}

// The database's failure texts.
constexpr support::sqlite::Texts kHistoryTexts{kInvalidPath,   kOpenFailed, kInvalidSql,    kInvalidText,
                                               kPrepareFailed, kBindFailed, kDatabaseFailed};

constexpr std::string_view kHistorySchema[] = {
    "CREATE TABLE IF NOT EXISTS records (id TEXT PRIMARY KEY, captured_at INTEGER NOT NULL, bundle_id TEXT NOT "
    "NULL, application TEXT NOT NULL, text TEXT NOT NULL, search TEXT NOT NULL, truncated INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS history_time ON records(captured_at DESC,id DESC)",
    "CREATE INDEX IF NOT EXISTS history_app ON records(bundle_id,captured_at DESC)",
};

// What one append found inside its transaction.
support::Result<bool> append_in_transaction(Database& database, Database::Transaction& transaction,
                                            const policy::ComputerHistoryRecord& record, std::int64_t now_ms,
                                            std::uint32_t retention_days, const Recheck& recheck,
                                            const CollectionRun& runtime, std::uint64_t generation, bool& refused) {
  TRY_STATUS(database.prune(now_ms, retention_days));
  bool repeat = false;
  {
    auto newest =
        TRY(database.statement("SELECT text,captured_at,bundle_id FROM records ORDER BY captured_at DESC,id DESC LIMIT 1"));
    const auto answer = newest.step();
    if (answer == Step::row) {
      repeat = newest.text(0) == record.text && newest.text(2) == record.bundle_id &&
               saturating_sub(now_ms, newest.integer(1)) < kRepeatWindowMs;
    } else if (answer != Step::done) {
      return support::fail(std::string(kDatabaseFailed));
    }
  }
  if (auto allowed = recheck(); !allowed) {
    refused = true;
    return support::fail(allowed.error());
  }
  if (!repeat) {
    TRY_STATUS(database.execute("INSERT INTO records VALUES (?,?,?,?,?,?,?)",
                                {record.id, record.captured_at, record.bundle_id, record.application, record.text,
                                 lower_case(record.text), std::int64_t{record.truncated ? 1 : 0}}));
    TRY_STATUS(database.prune(now_ms, retention_days));
  }
  if (runtime.generation() != generation) return support::fail(std::string(kChangedBeforeCommit));
  TRY_STATUS(transaction.commit());
  return !repeat;
}

}  // namespace

support::Status private_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return history_store_fail(kLinkedStorage);
  // The root the folder lies in is as private a place as the folder itself.
  if (path.has_parent_path()) TRY_STATUS(own_entry(path.parent_path(), kLinkedStorage, kProtectFailed));
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return history_store_fail(kCreateFailed);
  // The mode is set through the folder itself, never through a link put in its place meanwhile.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return history_store_fail(errno == ELOOP ? kLinkedStorage : kProtectFailed);
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(fd.get(), 0700) != 0)
    return history_store_fail(kProtectFailed);
  return support::ok();
}

support::Result<support::UniqueFd> private_file(const fs::path& path, bool create_new) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_CREAT | (create_new ? O_EXCL : 0);
  support::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return support::fail(std::string(kAccessFailed));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return support::fail(std::string(kNotRegular));
  if (::fchmod(fd.get(), 0600) != 0) return support::fail(std::string(kProtectFailed));
  return fd;
}

int remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// ---- statements ------------------------------------------------------------------------

support::Status Database::prune(std::int64_t now_ms, std::uint32_t retention_days) {
  TRY_STATUS(execute("DELETE FROM records WHERE captured_at < ? OR captured_at > ?",
                     {retention_start(now_ms, retention_days), saturating_add(now_ms, kFutureSlackMs)}));
  return execute("DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY captured_at DESC, id DESC LIMIT -1 "
                 "OFFSET ?)",
                 {kMaxRecords});
}

// ---- the store -------------------------------------------------------------------------

support::Status Store::validate_files(const fs::path& directory) {
  for (const auto& path : history_database_set(directory)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return history_store_fail(kInspectFailed);
    }
    if (!S_ISREG(st.st_mode)) return history_store_fail(kIrregularDatabase);
  }
  return support::ok();
}

support::Result<Database> Store::open(const fs::path& directory) {
  TRY_STATUS(private_directory(directory));
  TRY_STATUS(validate_files(directory));
  const auto path = directory / std::string(kDatabaseFile);
  TRY(private_file(path, false));  // made 0600 and proven a regular file, then closed
  Database database(TRY(support::sqlite::Database::open(path, kHistoryTexts, kBusyTimeoutMs)));
  for (const std::string_view setting : {"PRAGMA journal_mode=DELETE", "PRAGMA secure_delete=ON",
                                         "PRAGMA temp_store=MEMORY", "PRAGMA max_page_count=16384"})
    TRY_STATUS(database.execute(setting));
  for (const auto sql : kHistorySchema) TRY_STATUS(database.execute(sql));
  return database;
}

support::Result<std::uint32_t> Store::count(std::int64_t now_ms, std::uint32_t retention_days) const {
  auto database = TRY(open(directory_));
  TRY_STATUS(database.prune(now_ms, retention_days));
  auto counted = TRY(database.statement("SELECT COUNT(*) FROM records"));
  const auto answer = counted.step();
  if (answer == Step::row) return static_cast<std::uint32_t>(counted.integer(0));
  if (answer == Step::done) return support::fail(std::string(kCountFailed));
  return support::fail(std::string(kDatabaseFailed));
}

support::Status Store::clear(const Remove& remove) const {
  TRY_STATUS(private_directory(directory_));
  TRY_STATUS(validate_files(directory_));
  const auto set = history_database_set(directory_);
  for (const auto& path : set) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return history_store_fail(kNotPrivateFile);
  }
  // The companions go first: a journal never outlives its database, so a
  // removal failing part-way cannot leave an old journal beside a new database.
  for (std::size_t i : {1u, 2u, 3u, 0u})
    if (remove(set[i]) != 0) return history_store_fail(kRemoveFailed);
  TRY(open(directory_));
  return support::ok();
}

support::Status Store::save(const policy::ComputerHistoryPreferences& preferences) const {
  TRY_STATUS(private_directory(directory_));
  const auto encoded = support::json::dump(support::json::OrderedJson(preferences));
  if (!encoded) return history_store_fail(kEncodeFailed);
  // support::files makes the temporary file beside it exclusively, without
  // following a link, flushes it, renames it over the old file and flushes
  // the folder; the temporary file never outlives a failure.
  const auto saved = support::files::write_atomic_steps(directory_ / std::string(kPreferencesFile), *encoded,
                                                        {.mode = 0600, .private_file = false});
  if (!saved) return history_store_fail(saved.error().step == support::files::AtomicStep::rename ? kReplaceFailed : kSaveFailed);
  return support::ok();
}

support::Result<policy::ComputerHistoryPage> Store::query(const policy::ComputerHistoryQuery& query,
                                                          std::int64_t now_ms, std::uint32_t retention_days) const {
  TRY_STATUS(query.validate());
  auto database = TRY(open(directory_));
  TRY_STATUS(database.prune(now_ms, retention_days));
  std::string sql = "SELECT id,captured_at,bundle_id,application,text,truncated FROM records WHERE 1=1";
  std::vector<Value> parameters;
  if (const auto search = trim_white_space(query.search); !search.empty()) {
    sql += " AND instr(search,?) > 0";
    parameters.emplace_back(lower_case(search));
  }
  if (query.bundle_id) {
    sql += " AND bundle_id = ?";
    parameters.emplace_back(*query.bundle_id);
  }
  if (query.since) {
    sql += " AND captured_at >= ?";
    parameters.emplace_back(*query.since);
  }
  if (query.until) {
    sql += " AND captured_at <= ?";
    parameters.emplace_back(*query.until);
  }
  if (query.cursor) {
    sql += " AND (captured_at < ? OR (captured_at = ? AND id < ?))";
    parameters.emplace_back(query.cursor->captured_at);
    parameters.emplace_back(query.cursor->captured_at);
    parameters.emplace_back(query.cursor->id);
  }
  const auto size = query.page_size();
  sql += " ORDER BY captured_at DESC,id DESC LIMIT ?";
  parameters.emplace_back(static_cast<std::int64_t>(size) + 1);
  auto rows = TRY(database.statement(sql, parameters));
  policy::ComputerHistoryPage page;
  bool more = false;
  for (;;) {
    const auto answer = rows.step();
    if (answer == Step::done) break;
    if (answer != Step::row) return support::fail(std::string(kDatabaseFailed));
    if (page.records.size() == size) {
      more = true;
      break;
    }
    page.records.push_back({rows.text(0), rows.integer(1), rows.text(2), rows.text(3), rows.text(4),
                            rows.integer(5) != 0});
  }
  if (more) page.cursor = policy::ComputerHistoryCursor{page.records.back().captured_at, page.records.back().id};
  return page;
}

support::Result<std::vector<ComputerHistoryApplication>> Store::recents(std::int64_t now_ms,
                                                                        std::uint32_t retention_days) const {
  auto database = TRY(open(directory_));
  TRY_STATUS(database.prune(now_ms, retention_days));
  auto rows = TRY(database.statement("SELECT bundle_id,application,MAX(captured_at) FROM records GROUP BY bundle_id "
                                     "ORDER BY MAX(captured_at) DESC,bundle_id LIMIT 8"));
  std::vector<ComputerHistoryApplication> out;
  for (;;) {
    const auto answer = rows.step();
    if (answer == Step::done) return out;
    if (answer != Step::row) return support::fail(std::string(kDatabaseFailed));
    out.push_back({rows.text(0), rows.text(1), rows.integer(2)});
  }
}

// Cleans the text and bounds the name of `record` as every store keeps them,
// then tests it: the answer when that already ends the append (an empty text,
// an invalid record), else none.
std::optional<Appended> settle_record(policy::ComputerHistoryRecord& record, std::int64_t now_ms,
                                      std::uint32_t retention_days) {
  auto cleaned = clean_text(record.text);
  if (cleaned.text.empty()) return Appended(false);
  record.text = std::move(cleaned.text);
  record.truncated = record.truncated || cleaned.cut;
  record.application = bounded_name(record.application);
  if (auto valid = valid_record(record, now_ms, retention_days); !valid)
    return Appended(std::unexpected(Failure{valid.error()}));
  return std::nullopt;
}

Appended Store::append_authorized(policy::ComputerHistoryRecord record, std::int64_t now_ms,
                                  std::uint32_t retention_days, const Recheck& recheck, const CollectionRun& runtime,
                                  std::uint64_t generation) {
  if (auto settled = settle_record(record, now_ms, retention_days)) return *settled;

  auto database = open(directory_);
  if (!database) return std::unexpected(Failure{database.error()});
  auto transaction = database->begin_immediate();
  if (!transaction) return std::unexpected(Failure{transaction.error()});
  bool refused = false;
  auto appended = append_in_transaction(*database, *transaction, record, now_ms, retention_days, recheck, runtime,
                                        generation, refused);
  if (appended) return *appended;
  return std::unexpected(Failure{appended.error(), refused});  // the transaction rolls back
}

Appended MemoryStore::append_authorized(policy::ComputerHistoryRecord record, std::int64_t now_ms,
                                        std::uint32_t retention_days, const Recheck& recheck,
                                        const CollectionRun& runtime, std::uint64_t generation) {
  if (auto settled = settle_record(record, now_ms, retention_days)) return *settled;

  // One transaction at a time; its changes land only at the commit.
  std::lock_guard transaction(mutex_);
  auto staged = rows_;
  prune_kept_rows(staged, now_ms, retention_days);
  const auto newest = std::ranges::max_element(staged, [](const auto& a, const auto& b) {
    return a.captured_at != b.captured_at ? a.captured_at < b.captured_at : a.id < b.id;
  });
  const bool repeat = newest != staged.end() && newest->text == record.text && newest->bundle_id == record.bundle_id &&
                      saturating_sub(now_ms, newest->captured_at) < kRepeatWindowMs;
  if (auto allowed = recheck(); !allowed) return std::unexpected(Failure{allowed.error(), true});
  if (!repeat) {
    staged.push_back(std::move(record));
    prune_kept_rows(staged, now_ms, retention_days);
  }
  if (runtime.generation() != generation) return std::unexpected(Failure{std::string(kChangedBeforeCommit)});
  rows_ = std::move(staged);
  return !repeat;
}

std::vector<policy::ComputerHistoryRecord> MemoryStore::rows() const {
  std::lock_guard hold(mutex_);
  return rows_;
}

}  // namespace computer_history::store
