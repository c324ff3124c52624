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

}  // namespace

Result<SqliteDb> openSqliteReadOnly(const fs::path& file, std::chrono::milliseconds wait) {
  const fs::path log = fs::path(file.string() + "-wal"), index = fs::path(file.string() + "-shm");
  const bool asItIs = walMode(file) && !(isRegularFile(log) && isRegularFile(index));
  const std::string uri = "file:" + uriPath(file) + (asItIs ? "?immutable=1" : "?mode=ro");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), static_cast<int>(std::clamp<long long>(wait.count(), 1, 5000)));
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
