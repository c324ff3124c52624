#include "core/sqlite_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace lumetra {

namespace fs = std::filesystem;

namespace {

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// True when the database file says it is kept with a write-ahead log (its header's
// read and write versions are 2).
bool walMode(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return false;
  return header[18] == 2 && header[19] == 2;
}

std::string uriPath(const fs::path& p) {
  std::string out;
  for (const char c : p.string()) {
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// The longest text or blob a value may hold; a longer one (a hostile file, a computed
// column) fails the query instead of filling the memory.
constexpr int kLongestValue = 1 << 20;
// How many of SQLite's steps run between two looks at `over`.
constexpr int kStepsBetweenLooks = 10000;

}  // namespace

Result<SqliteDb> openSqliteReadOnly(const fs::path& file, std::chrono::milliseconds wait,
                                    const std::function<bool()>* over) {
  const fs::path log = fs::path(file.string() + "-wal"), index = fs::path(file.string() + "-shm");
  const bool asItIs = walMode(file) && !(isRegularFile(log) && isRegularFile(index));
  const std::string uri = "file:" + uriPath(file) + (asItIs ? "?immutable=1" : "?mode=ro");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), static_cast<int>(std::clamp<long long>(wait.count(), 1, 5000)));
  for (const int option : {SQLITE_DBCONFIG_ENABLE_VIEW, SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_TRUSTED_SCHEMA}) {
    if (sqlite3_db_config(db.get(), option, 0, nullptr) != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db.get())));
  }
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kLongestValue);
  if (over != nullptr) {
    sqlite3_progress_handler(
        db.get(), kStepsBetweenLooks,
        [](void* check) { return (*static_cast<const std::function<bool()>*>(check))() ? 1 : 0; },
        const_cast<std::function<bool()>*>(over));
  }
  return db;
}

Result<SqliteStmt> prepareSqlite(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return fail(std::string(sqlite3_errmsg(db)));
  }
  return SqliteStmt(raw);
}

}  // namespace lumetra
