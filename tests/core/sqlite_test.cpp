#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

using namespace lumetra;

// The program's own database: values only through parameters, texts whole, and errors
// that name the database.
TEST(Sqlite, OwnDatabaseRoundTripAndErrors) {
  const test::TempDir dir;
  auto db = SqliteDatabase::open(dir.path() / "own.db");
  ASSERT_TRUE(db) << db.error().text;
  ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER, s TEXT)"));
  auto insert = db->prepare("INSERT INTO t (n, s) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  const std::string withNul("a\0b'; DROP TABLE t; --", 22);
  ASSERT_TRUE(insert->bind(1, 7).bind(2, withNul).run());
  insert->reset();
  ASSERT_TRUE(insert->bind(1, 8).bindNull(2).run());
  EXPECT_EQ(db->lastInsertId(), 2);

  auto rows = db->prepare("SELECT n, s FROM t ORDER BY n");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->integer(0), 7);
  EXPECT_EQ(rows->text(1), withNul);
  ASSERT_TRUE(*rows->step());
  EXPECT_TRUE(rows->isNull(1));
  EXPECT_FALSE(*rows->step());

  EXPECT_EQ(db->prepare("SELECT n FROM nowhere").error().text, "database: no such table: nowhere");
  EXPECT_EQ(db->exec("NOT SQL").error().text, "database: near \"NOT\": syntax error");
}

// Another program's database: read, never written, and its errors in SQLite's own words.
TEST(Sqlite, AnotherProgramsDatabaseIsReadOnly) {
  const test::TempDir dir;
  const auto file = dir.path() / "other.db";
  {
    auto own = SqliteDatabase::open(file);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"));
  }
  auto db = SqliteDatabase::openReadOnly(file, std::chrono::milliseconds(100));
  ASSERT_TRUE(db) << db.error().text;
  auto count = db->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->integer(0), 1);
  auto write = db->prepare("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->run().error().text, "attempt to write a readonly database");
  EXPECT_FALSE(SqliteDatabase::openReadOnly(dir.path() / "missing.db", std::chrono::milliseconds(1)));
}
