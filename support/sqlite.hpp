// A thin owner of SQLite's C interface: one connection opened read-write
// (created when missing, serialized, never through a symbolic link), prepared
// statements whose parameters are only ever bound (never pasted into the SQL),
// stepping and column reads, and transactions that roll back unless committed.
// Failures are the owner's own texts, given once at the open. A connection is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace support::sqlite {

// The texts of the failures, chosen by the owner of the database.
struct Texts {
  std::string_view invalid_path;    // the path holds a NUL or is not UTF-8
  std::string_view open_failed;     // SQLite could not open the file
  std::string_view invalid_sql;     // the SQL holds a NUL
  std::string_view invalid_text;    // a text parameter holds a NUL
  std::string_view prepare_failed;  // SQLite refused the SQL
  std::string_view bind_failed;     // a parameter could not be bound
  std::string_view step_failed;     // a step answered neither a row nor the end
};

// One parameter of a statement.
using Value = std::variant<std::int64_t, std::string>;

enum class Step { row, done, failed };

// A prepared statement and the copies of its text parameters, which SQLite
// reads in place; dropping it finalizes the statement, then frees the copies.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Step step();
  // The text of a column of the current row; NULL is empty, broken UTF-8
  // reads as U+FFFD.
  std::string text(int column) const;
  std::int64_t integer(int column) const;

 private:
  friend class Database;
  Statement() = default;
  std::vector<std::string> texts_;
  sqlite3_stmt* statement_ = nullptr;
};

// One open connection, closed when it is dropped.
class Database {
 public:
  // Opens `file` (SQLITE_OPEN_READWRITE | CREATE | FULLMUTEX | NOFOLLOW) and
  // waits up to `busy_timeout_ms` for a lock another connection holds.
  static Result<Database> open(const std::filesystem::path& file, const Texts& texts, int busy_timeout_ms);

  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  ~Database();

  Result<Statement> statement(std::string_view sql, const std::vector<Value>& parameters = {});
  // Runs one statement to its end, ignoring its rows.
  Status execute(std::string_view sql, const std::vector<Value>& parameters = {});

  // "BEGIN IMMEDIATE"; the transaction rolls back when dropped uncommitted.
  class Transaction {
   public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

   private:
    friend class Database;
    explicit Transaction(Database& database) : database_(&database) {}
    Database* database_ = nullptr;  // null once committed or rolled back
  };
  Result<Transaction> begin_immediate();

 private:
  Database(sqlite3* handle, const Texts& texts) : handle_(handle), texts_(texts) {}
  sqlite3* handle_ = nullptr;
  Texts texts_;
};

}  // namespace support::sqlite
