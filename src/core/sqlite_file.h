#pragma once
// Another program's SQLite database, opened for reading only. That program may be
// writing it while it runs: the reader then waits for the writer's short locks, and a log
// the writer keeps is read through, never replayed into the file. When no writer is there
// (a database kept with a log, but no log beside it), the file is read as it is, so that
// not even the log's index is made: not a byte of the other program's files is written.
// The file is outside data: its views and triggers are refused (a view can loop for ever),
// its schema's functions are not trusted, and a text or blob is at most 1 MiB.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/error.h"

namespace lumetra {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// Opens `file` (a link isn't followed), waiting at most `wait` (1 ms to 5 s) for a
// writer's lock on each step. With `over`, every query is interrupted (SQLITE_INTERRUPT)
// once it says so; it must outlive the database. The error's text is SQLite's.
Result<SqliteDb> openSqliteReadOnly(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                    const std::function<bool()>* over = nullptr);

// The statement for `sql`; the error's text is SQLite's.
Result<SqliteStmt> prepareSqlite(sqlite3* db, const std::string& sql);

}  // namespace lumetra
