/*
 * Database::open() yields the connection, statement() prepares SQL and binds the values, and
 * step() moves through the rows that text() and integer() read. execute() runs that path to its
 * end, and transactions are built on it. Statements must be dropped before their Database, because
 * sqlite3_close() refuses while one is unfinalized. A live Transaction points at its Database,
 * which must stay in place.
 */
#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include "support/utf8.hpp"

namespace support::sqlite {

// Moving the vector keeps its strings at their addresses, so the pointers bound in SQLite stay
// valid, short strings included.
Statement::Statement(Statement&& other) noexcept
    : texts_(std::move(other.texts_)), statement_(std::exchange(other.statement_, nullptr)) {}

Statement::~Statement() {
  if (statement_) sqlite3_finalize(statement_);
}

Step Statement::step() {
  const int answer = sqlite3_step(statement_);
  if (answer == SQLITE_ROW) return Step::row;
  if (answer == SQLITE_DONE) return Step::done;
  return Step::failed;
}

std::string Statement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // Asked after sqlite3_column_text(), whose conversion to UTF-8 may change the byte count.
  const int length = sqlite3_column_bytes(statement_, column);
  if (!bytes || length < 1) return {};
  return utf8::lossy(std::string_view(bytes, static_cast<std::size_t>(length)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

Result<Database> Database::open(const std::filesystem::path& file, const Texts& texts, int busy_timeout_ms) {
  const auto& text = file.native();
  if (text.find('\0') != std::string::npos || !utf8::valid(text)) return fail(std::string(texts.invalid_path));
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(text.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    if (handle) sqlite3_close(handle);
    return fail(std::string(texts.open_failed));
  }
  sqlite3_busy_timeout(handle, busy_timeout_ms);
  return Database(handle, texts);
}

Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), texts_(other.texts_) {}

Database::~Database() {
  if (handle_) sqlite3_close(handle_);
}

Result<Statement> Database::statement(std::string_view sql, const std::vector<Value>& parameters) {
  if (sql.find('\0') != std::string_view::npos) return fail(std::string(texts_.invalid_sql));
  const std::string text(sql);
  Statement out;
  out.texts_.reserve(parameters.size());
  // Every copy is made before any address is bound, so `texts_` cannot grow and move strings
  // SQLite points into.
  for (const auto& parameter : parameters) {
    if (const auto* value = std::get_if<std::string>(&parameter)) {
      if (value->find('\0') != std::string::npos) return fail(std::string(texts_.invalid_text));
      out.texts_.push_back(*value);
    }
  }
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(handle_, text.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
    if (prepared) sqlite3_finalize(prepared);
    return fail(std::string(texts_.prepare_failed));
  }
  out.statement_ = prepared;
  // Counts text parameters only: {7, "a", 9, "b"} binds positions 1 to 4, with 2 and 4 taking
  // texts_[0] and texts_[1].
  std::size_t next_text = 0;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const int position = static_cast<int>(i) + 1;
    int bound = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&parameters[i])) {
      bound = sqlite3_bind_int64(prepared, position, *number);
    } else {
      const auto& copy = out.texts_[next_text++];
      bound = sqlite3_bind_text(prepared, position, copy.c_str(), static_cast<int>(copy.size()), SQLITE_STATIC);
    }
    if (bound != SQLITE_OK) return fail(std::string(texts_.bind_failed));  // `out` finalizes it
  }
  return out;
}

Status Database::execute(std::string_view sql, const std::vector<Value>& parameters) {
  auto prepared = TRY(statement(sql, parameters));
  for (;;) {
    const auto step = prepared.step();
    if (step == Step::row) continue;
    if (step == Step::done) return {};
    return fail(std::string(texts_.step_failed));
  }
}

Result<Database::Transaction> Database::begin_immediate() {
  // Takes the write lock now, so waiting for another writer happens here, not at a later write.
  TRY_STATUS(execute("BEGIN IMMEDIATE"));
  return Transaction(*this);
}

Database::Transaction::Transaction(Transaction&& other) noexcept : database_(std::exchange(other.database_, nullptr)) {}

Database::Transaction::~Transaction() {
  if (database_) (void)database_->execute("ROLLBACK");
}

Status Database::Transaction::commit() {
  // Cleared before COMMIT so the destructor does not roll back afterwards; a second commit() finds
  // null and returns success without running anything.
  auto* database = std::exchange(database_, nullptr);
  if (!database) return {};
  // A COMMIT that fails, on a busy database for example, can leave the transaction open, and the
  // next BEGIN would then fail.
  if (auto committed = database->execute("COMMIT"); !committed) {
    (void)database->execute("ROLLBACK");
    return committed;
  }
  return {};
}

}  // namespace support::sqlite
