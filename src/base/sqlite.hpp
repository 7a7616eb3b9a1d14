#pragma once
// Read-only access to other programs' SQLite databases: one connection per database, its
// prepared statements cached by SQL text, values only through bound parameters, and typed
// column reads. A connection is used by one thread at a time (SQLite's own mutex is off).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace torvel::base {

// SQL text fixed at compile time: values never become part of a statement, they are bound.
class SqlText {
 public:
  consteval SqlText(const char* text) : text_(text) {}  // NOLINT: implicit from literals
  std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// An error that SQLite reported, its own message unchanged, with its (extended) result code.
class SqliteError : public Error {
 public:
  SqliteError(std::string message, int code) : Error(std::move(message)), code_(code) {}
  int code() const { return code_; }
  // SQLITE_BUSY with any extended code: a writer held the database past the busy timeout.
  bool busy() const;

 private:
  int code_;
};

enum class SqliteType { kInteger, kReal, kText, kBlob, kNull };

class SqliteConnection;

// One run of a cached statement: bind, step through the rows, read columns. The statement is
// reset and its bindings cleared when the run ends, so the cache can hand it out again.
class SqliteQuery {
 public:
  SqliteQuery(SqliteQuery&& other) noexcept;
  SqliteQuery& operator=(SqliteQuery&&) = delete;
  SqliteQuery(const SqliteQuery&) = delete;
  ~SqliteQuery();

  // Parameters are numbered from 1.
  SqliteQuery& bind(int index, std::string_view text);
  SqliteQuery& bind(int index, std::int64_t value);

  // Steps to the next row; false when there is none. Throws SqliteError.
  bool next();

  // Columns of the current row, numbered from 0. Texts and blobs stay valid until next().
  int column_count() const;
  SqliteType type(int column) const;
  bool is_null(int column) const { return type(column) == SqliteType::kNull; }
  std::int64_t integer(int column) const;
  double real(int column) const;
  // The bytes of a text or blob value as they are stored; other types read as their text form.
  std::string_view bytes(int column) const;
  // Text or blob bytes; absent for NULL, integer and real values.
  std::optional<std::string_view> text_or_blob(int column) const;
  // The value of an integer column; absent for any other type.
  std::optional<std::int64_t> integer_if(int column) const;

 private:
  friend class SqliteConnection;
  SqliteQuery(sqlite3* db, sqlite3_stmt* stmt, bool* in_use, bool owned);
  [[noreturn]] void fail() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache entry's flag; null for a statement this run owns
  bool owned_;
};

class SqliteConnection {
 public:
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Prepares `sql` once per connection and reuses it. A statement still in use by another run
  // gets a fresh copy for this run. Throws SqliteError.
  SqliteQuery query(SqlText sql);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend SqliteConnection open_sqlite_read_only(const std::filesystem::path& path);
  SqliteConnection(sqlite3* db, std::filesystem::path path);
  void close() noexcept;

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    std::unique_ptr<bool> in_use = std::make_unique<bool>(false);
  };
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::map<std::string_view, Cached> cache_;  // keys point at the literals of SqlText
};

// Opens a database read-only, without SQLite's mutex, with extended result codes, and a busy
// timeout of 2000 ms. The path is made absolute and is never read as a `file:` URI.
// Errors: "failed to open {path} read-only" with SQLite's error as cause (also for a path that
// is not valid UTF-8 or holds a NUL); a failure to set the timeout is SQLite's error alone.
SqliteConnection open_sqlite_read_only(const std::filesystem::path& path);

}  // namespace torvel::base
