#pragma once
// SQLite through one RAII layer: a connection and its prepared statements. Values only
// ever reach SQL through bound parameters.
//
// Two ways to open a file. The program's own database, read and written, is made when
// missing. Another program's database is opened for reading only. That program may be
// writing it while it runs: the reader then waits for the writer's short locks, and a log
// the writer keeps is read through, never replayed into the file. When no writer is there
// (a database kept with a log, but no log beside it), the file is read as it is, so that
// not even the log's index is made: not a byte of the other program's files is written.
// That file is outside data: its views and triggers are refused (a view can loop for
// ever), its schema's functions are not trusted, and a text or blob is at most 1 MiB.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumetra {

namespace sqlite_detail {
struct Close {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
}  // namespace sqlite_detail

// A prepared statement; empty when default-made. Its errors read as its database's do.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, std::string_view label) : db_(db), stmt_(stmt), label_(label) {}

  // Parameters are numbered from 1, in the order of the statement's "?" marks.
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, std::string_view value);
  SqliteStatement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  SqliteStatement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  SqliteStatement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  SqliteStatement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  SqliteStatement& bindNull(int index);

  // One step: true while there is a row to read, false when done.
  Result<bool> step();
  // Runs the statement to its end.
  Result<> run();
  // Ready to run again with new parameters.
  void reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
  std::string text(int column) const;  // every byte of the value, NULs among them
  bool isNull(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, sqlite_detail::Finalize> stmt_;
  std::string_view label_;
};

// A connection; empty when default-made.
class SqliteDatabase {
 public:
  SqliteDatabase() = default;

  // The program's own database: opened (or made) for reading and writing; an empty path
  // gives a private in-memory database. Errors read "open the database: …", then
  // "database: …" with SQLite's text.
  static Result<SqliteDatabase> open(const std::filesystem::path& file);

  // Another program's database, for reading only (a link isn't followed), waiting at most
  // `wait` (1 ms to 5 s) for a writer's lock on each step. With `over`, every query is
  // interrupted (SQLITE_INTERRUPT) once it says so; it must outlive the database. Every
  // error's text is SQLite's own.
  static Result<SqliteDatabase> openReadOnly(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                             const std::function<bool()>* over = nullptr);

  Result<SqliteStatement> prepare(std::string_view sql);
  // Runs SQL text that takes no parameters (the schema, transactions).
  Result<> exec(const char* sql);
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_.get()); }
  int changes() const { return sqlite3_changes(db_.get()); }

  sqlite3* get() const { return db_.get(); }

 private:
  SqliteDatabase(sqlite3* db, std::string_view label) : db_(db), label_(label) {}

  std::unique_ptr<sqlite3, sqlite_detail::Close> db_;
  std::string_view label_;  // what an error names first ("database"); empty: nothing
};

}  // namespace lumetra
