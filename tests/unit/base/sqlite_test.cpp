/*
 * Runs read-only connections against small database files that SqliteBuilder writes into a
 * temporary folder. Data flows from the builder through the file into queries, whose next() must
 * return true before a column is read. Failures are checked through the exceptions: a failed open
 * throws Error with a chain of causes, and a failed statement throws SqliteError with SQLite's own
 * code and message. The lock test keeps the builder alive beside the reader, because it needs a
 * writer holding a transaction.
 */
#include "base/sqlite.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::base;
using torvel::test::SqlBlob;
using torvel::test::SqliteBuilder;
using torvel::test::TempDir;

namespace {

// Changes the working folder for one test.
class ScopedCwd {
 public:
  // old_ is initialized before the body runs, so it holds the folder that was current before the
  // change.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // Also runs when a failed ASSERT returns early from the test, so later tests in the process
  // start from the old folder.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(Sqlite, OpenFailuresNameThePath) {
  TempDir dir;
  const fs::path missing = dir / "missing.db";
  try {
    open_sqlite_read_only(missing);
    FAIL() << "opened a missing file";
  } catch (const Error& e) {
    // The outer message adds the path and the mode; chain()[1] holds SQLite's text, which names no
    // file.
    EXPECT_EQ(e.message(), "failed to open " + missing.string() + " read-only");
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[1].message, "unable to open database file");
  }
  // Neither a name that is not UTF-8 nor one holding NUL reaches SQLite.
  for (const std::string name : {std::string("bad\xff.db"), std::string("nul\0.db", 7)}) {
    // The explicit length 7 keeps the bytes after the NUL; from a plain literal the name would end
    // at "nul".
    try {
      open_sqlite_read_only(dir / name);
      FAIL() << "opened " << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "failed to open " + (dir / name).string() + " read-only");
      EXPECT_EQ(e.chain().size(), 2u);
    }
  }
}

TEST(Sqlite, TypedColumnsBoundParametersAndReadOnly) {
  TempDir dir;
  {
    SqliteBuilder db(dir / "t.db");
    // Column v has no declared type, so SQLite stores each value as it was bound: -7 stays an
    // integer and 2.5 a real.
    db.exec("CREATE TABLE t (k TEXT, v)");
    db.run("INSERT INTO t VALUES (?1, ?2)", {std::string("int"), std::int64_t{-7}});
    db.run("INSERT INTO t VALUES (?1, ?2)", {std::string("real"), 2.5});
    db.run("INSERT INTO t VALUES (?1, ?2)", {std::string("text"), std::string("h\xc3\xa9")});
    db.run("INSERT INTO t VALUES (?1, ?2)", {std::string("blob"), SqlBlob{std::string("a\0b", 3)}});
    db.run("INSERT INTO t VALUES (?1, ?2)", {std::string("null"), nullptr});
    // A value that would end the statement if it were spliced into the SQL.
    db.run("INSERT INTO t VALUES (?1, ?2)", {std::string("x'; DROP TABLE t; --"), std::int64_t{1}});
  }
  auto db = open_sqlite_read_only(dir / "t.db");
  // Prepares a new query for each key. Parameters count from 1 and columns from 0, hence bind(1,
  // ...) beside q.type(0).
  auto value_of = [&](std::string_view key) {
    auto q = db.query("SELECT v FROM t WHERE k = ?1");
    q.bind(1, key);
    EXPECT_TRUE(q.next()) << key;
    // Owns a copy of the bytes, since q ends with the lambda while the result lives on.
    struct Read {
      SqliteType type;
      std::optional<std::string> bytes;
      std::optional<std::int64_t> integer;
      double real;
    };
    auto bytes = q.text_or_blob(0);
    return Read{q.type(0), bytes ? std::optional<std::string>(*bytes) : std::nullopt, q.integer_if(0), q.real(0)};
  };
  EXPECT_EQ(value_of("int").type, SqliteType::kInteger);
  EXPECT_EQ(value_of("int").integer, -7);
  EXPECT_EQ(value_of("int").bytes, std::nullopt);
  EXPECT_EQ(value_of("real").type, SqliteType::kReal);
  EXPECT_EQ(value_of("real").real, 2.5);
  EXPECT_EQ(value_of("real").integer, std::nullopt);
  EXPECT_EQ(value_of("text").bytes, "h\xc3\xa9");
  EXPECT_EQ(value_of("blob").type, SqliteType::kBlob);
  EXPECT_EQ(value_of("blob").bytes, std::string("a\0b", 3));
  EXPECT_EQ(value_of("null").type, SqliteType::kNull);
  // Finding the row by the same odd key shows that both the insert and the lookup took it as data.
  EXPECT_EQ(value_of("x'; DROP TABLE t; --").integer, 1);

  // Two runs of one statement at once: the second gets its own copy.
  auto outer = db.query("SELECT k FROM t ORDER BY rowid");
  int rows = 0;
  // The inner query starts while the outer one is mid-way. If they shared a statement, the outer
  // position would be lost and the count would not come to the six rows inserted.
  while (outer.next()) {
    auto inner = db.query("SELECT k FROM t ORDER BY rowid");
    ASSERT_TRUE(inner.next());
    EXPECT_EQ(inner.bytes(0), "int");
    ++rows;
  }
  EXPECT_EQ(rows, 6);

  try {
    db.query("DELETE FROM t").next();
    FAIL() << "wrote through a read-only connection";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_READONLY);
    EXPECT_EQ(e.message(), "attempt to write a readonly database");
  }
  try {
    // An unknown table is found while the statement is prepared, so query() throws without a call
    // to next().
    db.query("SELECT v FROM nowhere");
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.message(), "no such table: nowhere");
  }
}

TEST(Sqlite, RelativeNameIsAFileNotAUri) {
  TempDir dir;
  {
    SqliteBuilder db(dir / "file:data.db");
    db.exec("CREATE TABLE t (v); INSERT INTO t VALUES (42)");
  }
  // Declared after dir, so it is destroyed first and the process leaves the temporary folder
  // before dir ends.
  ScopedCwd cwd(dir.path());
  // Read as a URI, this name would mean a file called data.db, which does not exist here.
  auto db = open_sqlite_read_only("file:data.db");
  EXPECT_EQ(db.path(), dir / "file:data.db");
  auto q = db.query("SELECT v FROM t");
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.integer(0), 42);
}

TEST(Sqlite, WriterPastTheBusyTimeoutFailsTheRead) {
  TempDir dir;
  SqliteBuilder writer(dir / "busy.db");
  writer.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1)");
  auto db = open_sqlite_read_only(dir / "busy.db");
  // The transaction stays open across the read below; COMMIT ends it.
  writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)");
  const auto start = std::chrono::steady_clock::now();
  try {
    db.query("SELECT count(*) FROM t").next();
    FAIL() << "read past an exclusive writer";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.busy());
    EXPECT_EQ(e.message(), "database is locked");
  }
  // The read waited for the writer instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The connection that failed with busy is used again: it now counts the first row and the one
  // just committed.
  writer.exec("COMMIT");
  auto q = db.query("SELECT count(*) FROM t");
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.integer(0), 2);
}
