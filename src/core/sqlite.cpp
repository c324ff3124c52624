#include "core/sqlite.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace lumetra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnLabel = "database";

std::unexpected<Error> sqlError(sqlite3* db, std::string_view label) {
  const std::string text = sqlite3_errmsg(db);
  return fail(label.empty() ? text : std::string(label) + ": " + text);
}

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

// The longest text or blob a value may hold in another program's file; a longer one (a
// hostile file, a computed column) fails the query instead of filling the memory.
constexpr int kLongestValue = 1 << 20;
// How many of SQLite's steps run between two looks at `over`.
constexpr int kStepsBetweenLooks = 10000;

}  // namespace

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_.get(), index, value);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view value) {
  sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
  sqlite3_bind_null(stmt_.get(), index);
  return *this;
}

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlError(db_, label_);
}

Result<> SqliteStatement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

std::string SqliteStatement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

Result<SqliteDatabase> SqliteDatabase::open(const fs::path& file) {
  sqlite3* raw = nullptr;
  const std::string name = file.empty() ? std::string(":memory:") : file.string();
  const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  SqliteDatabase db(raw, kOwnLabel);
  if (rc != SQLITE_OK) return fail("open the database: " + std::string(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, 2000);
  return db;
}

Result<SqliteDatabase> SqliteDatabase::openReadOnly(const fs::path& file, std::chrono::milliseconds wait,
                                                    const std::function<bool()>* over) {
  const fs::path log = fs::path(file.string() + "-wal"), index = fs::path(file.string() + "-shm");
  const bool asItIs = walMode(file) && !(isRegularFile(log) && isRegularFile(index));
  const std::string uri = "file:" + uriPath(file) + (asItIs ? "?immutable=1" : "?mode=ro");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  SqliteDatabase db(raw, "");
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, static_cast<int>(std::clamp<long long>(wait.count(), 1, 5000)));
  for (const int option : {SQLITE_DBCONFIG_ENABLE_VIEW, SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_TRUSTED_SCHEMA}) {
    if (sqlite3_db_config(raw, option, 0, nullptr) != SQLITE_OK) return fail(std::string(sqlite3_errmsg(raw)));
  }
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kLongestValue);
  if (over != nullptr) {
    sqlite3_progress_handler(
        raw, kStepsBetweenLooks,
        [](void* check) { return (*static_cast<const std::function<bool()>*>(check))() ? 1 : 0; },
        const_cast<std::function<bool()>*>(over));
  }
  return db;
}

Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return sqlError(db_.get(), label_);
  }
  return SqliteStatement(db_.get(), stmt, label_);
}

Result<> SqliteDatabase::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : "failed";
    sqlite3_free(msg);
    return fail(label_.empty() ? text : std::string(label_) + ": " + text);
  }
  return {};
}

}  // namespace lumetra
