// Fuzzes the reading of Evolution's folder summaries (camel's folders.db) as a hostile
// file may hold them. An input that begins like an SQLite file is the file itself; any
// other is SQL run on an empty database to make the file (its own time, size and reach
// bounded: no attached files, no pragmas but a few), so that odd schemas, views, types and
// values are reached. The file is then read as the local account's store. Beyond not
// crashing or hanging: what is read is valid UTF-8, dated after the since point and
// before the latest date a summary may hold.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "mail/evolution.h"

#include "../fuzz_check.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileHeader{"SQLite format 3\0", 16};
constexpr int kMakeSteps = 200000;  // the operations of SQLite's machine the making SQL may run

// Never destroyed: the removal at exit runs after the statics are gone.
const lumetra::EvolutionPlaces& places() {
  static const lumetra::EvolutionPlaces* p = [] {
    const fs::path home = fs::temp_directory_path() / ("lumetra-summaries-fuzz-" + std::to_string(::getpid()));
    std::atexit([] { fs::remove_all(places().config.parent_path()); });
    return new lumetra::EvolutionPlaces{home / "config", home / "data", home / "cache"};
  }();
  return *p;
}

// What the making SQL may do: nothing that reaches another file, and no pragma but a few
// (the size bound stays).
int authorize(void*, int action, const char* name, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  if (action != SQLITE_PRAGMA || name == nullptr) return SQLITE_OK;
  for (const char* allowed : {"journal_mode", "user_version", "encoding", "auto_vacuum"}) {
    if (std::strcmp(name, allowed) == 0) return SQLITE_OK;
  }
  return SQLITE_DENY;
}

// Runs `sql` on a new database at `file`, bounded; whatever it managed to make stays.
void makeWith(const fs::path& file, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    return;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_exec(db.get(), "PRAGMA max_page_count = 2048", nullptr, nullptr, nullptr);  // 8 MB at most
  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 4 << 20);
  sqlite3_set_authorizer(db.get(), authorize, nullptr);
  int steps = 0;
  sqlite3_progress_handler(
      db.get(), 1000, [](void* n) { return ++*static_cast<int*>(n) > kMakeSteps / 1000 ? 1 : 0; }, &steps);
  sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const fs::path store = places().data / "mail" / "local";
  std::error_code ec;
  fs::remove_all(store, ec);
  fs::create_directories(store);
  const fs::path file = store / "folders.db";
  if (in.starts_with(kFileHeader)) {
    std::ofstream(file, std::ios::binary).write(in.data(), static_cast<std::streamsize>(in.size()));
  } else {
    makeWith(file, std::string(in));
  }

  const lumetra::SysTime since{std::chrono::seconds(1)};
  const lumetra::SysTime latest{std::chrono::seconds(7258118400)};
  const auto read = lumetra::readEvolution(places(), since, 500, std::stop_token(),
                                           std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  if (read) {
    for (const auto& m : *read) {
      CHECK(m.at && *m.at > since && *m.at <= latest);
      CHECK(m.direction == "in" || m.direction == "out");
      CHECK(lumetra::utf8Valid(m.id));
      CHECK(lumetra::utf8Valid(m.subject));
      for (const auto& w : m.with) CHECK(lumetra::utf8Valid(w));
    }
  }
  return 0;
}
