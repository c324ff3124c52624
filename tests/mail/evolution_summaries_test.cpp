// Evolution's folder summaries as a hostile file may hold them: views that loop, values of
// odd types, dates past any clock and values of many megabytes. The reader reads what is
// sensible, fails the read with an error for the rest, and never loops or crashes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mail/evolution.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::TempDir;
namespace fs = std::filesystem;

namespace {

const SysTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

// The tables camel keeps, with the columns read from them.
constexpr std::string_view kFolders = "CREATE TABLE folders (folder_name TEXT PRIMARY KEY, version INTEGER);";
constexpr std::string_view kInbox =
    "CREATE TABLE Inbox (uid TEXT PRIMARY KEY, flags INTEGER, dsent NUMERIC, dreceived NUMERIC, subject TEXT, "
    "mail_from TEXT, mail_to TEXT, mail_cc TEXT, part TEXT);";

// The local account's store, its folders.db made by `sql`.
EvolutionPlaces storeWith(const TempDir& home, const std::string& sql) {
  const EvolutionPlaces places{home / ".config/evolution", home / ".local/share/evolution",
                               home / ".cache/evolution"};
  fs::create_directories(places.data / "mail/local");
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open((places.data / "mail/local/folders.db").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  return places;
}

}  // namespace

TEST(EvolutionSummaries, HostileFilesAreReadSafelyOrFail) {
  const long long t = std::chrono::duration_cast<std::chrono::seconds>((now - 10min).time_since_epoch()).count();
  const std::string inboxRow = fmt::format(
      "INSERT INTO folders VALUES ('Inbox', 1); INSERT INTO Inbox VALUES ('u1', 0, {0}, {0}, 'hello', "
      "'Ann <ann@x.org>', 'me@x.org', '', '1 2 0');",
      t);
  const std::string recurse = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";
  struct Case {
    std::string name, sql;
    std::vector<std::string> want;  // "subject|from" of each message, sorted; none: the read fails
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"well formed", std::string(kFolders) + std::string(kInbox) + inboxRow, {"hello|Ann <ann@x.org>"}},
      {"the folder list, a view that never ends",
       std::string(kInbox) + "CREATE VIEW folders AS " + recurse + "SELECT 'f' || i AS folder_name FROM n;",
       {},
       true},
      {"a folder, a view that never ends and never matches",
       std::string(kFolders) + "INSERT INTO folders VALUES ('Inbox', 1); CREATE VIEW Inbox AS " + recurse +
           "SELECT 0 AS flags, 0 AS dsent, i % 2 AS dreceived, '' AS subject, '' AS mail_from, '' AS mail_to, "
           "'' AS mail_cc, '' AS part FROM n;",
       {},
       true},
      {"views that name each other",
       "CREATE VIEW folders AS SELECT * FROM other; CREATE VIEW other AS SELECT * FROM folders;", {}, true},
      {"values of odd types",
       std::string(kFolders) +
           "INSERT INTO folders VALUES ('Inbox', 1), (x'00', 2), (NULL, 3), (42, 4), (1.5, 5), ('Missing', 6);" +
           std::string(kInbox) +
           fmt::format("INSERT INTO Inbox VALUES ('a', 0, 0, {0}.75, x'ff41', 7, NULL, NULL, x'3120'),"
                       "('b', 'x', 0, '{0}', NULL, x'416e6e00', 3.5, x'00', NULL),"
                       "('c', NULL, 0, 'soon', 'text date', '', '', '', ''),"
                       "('d', 0, 0, NULL, 'no date', '', '', '', ''),"
                       "('e', 2.0, 0, {0}, 'deleted', '', '', '', '');",
                       t),
       {"|Ann", "\xEF\xBF\xBD" "A|7"}},
      {"dates past any clock",
       std::string(kFolders) + std::string(kInbox) +
           "INSERT INTO folders VALUES ('Inbox', 1); INSERT INTO Inbox VALUES "
           "('a', 0, 0, 9000000000000000000, 'far', '', '', '', ''),"
           "('b', 0, 0, 9223372036854775807, 'farthest', '', '', '', ''),"
           "('c', 0, 0, 1e300, 'real', '', '', '', ''),"
           "('d', 0, 0, -5, 'before', '', '', '', '');",
       {}},
      {"a value of megabytes", std::string(kFolders) + std::string(kInbox) +
                                    fmt::format("INSERT INTO folders VALUES ('Inbox', 1); INSERT INTO Inbox VALUES "
                                                "('a', 0, 0, {}, printf('%.*c', 2000000, 'x'), '', '', '', '');",
                                                t),
       {},
       true},
      {"a computed column of a hundred megabytes",
       std::string(kFolders) +
           "INSERT INTO folders VALUES ('Inbox', 1); CREATE TABLE Inbox (uid TEXT, flags INTEGER, dsent INTEGER, "
           "dreceived INTEGER, subject BLOB GENERATED ALWAYS AS (zeroblob(100000000)) VIRTUAL, mail_from TEXT, "
           "mail_to TEXT, mail_cc TEXT, part TEXT);" +
           fmt::format("INSERT INTO Inbox (uid, flags, dsent, dreceived) VALUES ('a', 0, 0, {});", t),
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const EvolutionPlaces places = storeWith(home, c.sql);
    auto read = readEvolution(places, now - 1h, 500, {}, std::chrono::steady_clock::now() + 10min);
    if (c.fails) {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().kind, ErrorKind::timeout) << read.error().text;
      continue;
    }
    ASSERT_TRUE(read) << read.error().text;
    std::vector<std::string> got;
    for (const auto& m : *read) got.push_back(m.subject + "|" + (m.with.empty() ? "" : m.with[0]));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// The registry's key files hold a few lines: one of megabytes isn't loaded, whatever it
// says.
TEST(EvolutionSummaries, ARegistryFileOfMegabytesIsNotRead) {
  TempDir home;
  const EvolutionPlaces places = storeWith(home, std::string(kFolders));
  auto account = [&](const std::string& uid, std::size_t padding) {
    fs::create_directories(home / uid);
    lumetra::test::writeFile(places.config / "sources" / (uid + ".source"),
                                "[Data Source]\nEnabled=true\n#" + std::string(padding, 'x') +
                                    "\n[Mail Account]\nBackendName=maildir\n[Maildir Backend]\nPath=" +
                                    (home / uid).string() + "\n");
  };
  account("small", 10);
  account("large", std::size_t{2} << 20);
  std::vector<std::string> uids;
  for (const auto& a : evolutionAccounts(places)) uids.push_back(a.uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"local", "small"}));
}

// A store of many recent messages is cut to the newest of each direction as it is read,
// not held whole until the caller cuts it; what the caller keeps is the same.
TEST(EvolutionSummaries, ALongReadIsKeptShortAsItGoes) {
  constexpr int kRows = 3000;
  constexpr std::size_t kKept = 10;
  const long long t = std::chrono::duration_cast<std::chrono::seconds>((now - 1min).time_since_epoch()).count();
  std::string sql = std::string(kFolders) + "INSERT INTO folders VALUES ('Inbox', 1), ('Sent', 1);" +
                    std::string(kInbox) + std::string(kInbox).replace(std::string(kInbox).find("Inbox"), 5, "Sent");
  for (const char* folder : {"Inbox", "Sent"}) {
    sql += fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT {0}) INSERT INTO {1} SELECT "
        "'{1}' || i, 0, {2} - (i * 7919) % {0}, {2} - (i * 7919) % {0}, '{1} ' || ((i * 7919) % {0}), "
        "'Ann <ann@x.org>', 'bob@x.org', '', i || ' {3} 0' FROM n;",
        kRows, folder, t, folder[0] == 'I' ? 1 : 2);
  }
  TempDir home;
  const EvolutionPlaces places = storeWith(home, sql);
  auto read = readEvolution(places, now - 1h, kKept, {}, std::chrono::steady_clock::now() + 10min);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_LT(read->size(), std::size_t{kRows});
  newestFirst(*read, kKept);
  std::vector<std::string> subjects;
  for (const auto& m : *read) subjects.push_back(m.subject);
  std::vector<std::string> want;
  for (const char* folder : {"Inbox", "Sent"}) {
    for (std::size_t i = 0; i < kKept; ++i) want.push_back(fmt::format("{} {}", folder, i));
  }
  EXPECT_EQ(subjects, want);
}
