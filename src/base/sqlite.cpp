/*
 * Runs SQL over read-only SQLite connections and turns failed calls into SqliteError. A connection
 * keeps one prepared statement per SQL text and lends it to a SqliteQuery, which binds, steps and
 * reads columns, then hands it back reset when destroyed. If that statement is already lent out,
 * the query gets one of its own and finalizes it. Queries on lent statements must be gone before
 * their connection closes, because closing finalizes the cache.
 */
#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "base/text.hpp"

namespace torvel::base {
namespace {

constexpr int kBusyTimeoutMs = 2000;
// Extended result codes as an open flag exist from this version on.
constexpr int kExtendedCodesAsFlagVersion = 3037000;

// The handle is null when opening could not allocate one; the text then comes from the code alone.
// Otherwise the message belongs to the handle, so call this before closing it.
SqliteError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return SqliteError(sqlite3_errstr(rc), rc);
  return SqliteError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

std::string open_message(const std::filesystem::path& path) {
  return "failed to open " + path.string() + " read-only";
}

}  // namespace

// Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool SqliteError::busy() const { return (code_ & 0xff) == SQLITE_BUSY; }

// ---- SqliteQuery ----

SqliteQuery::SqliteQuery(sqlite3* db, sqlite3_stmt* stmt, bool* in_use, bool owned)
    : db_(db), stmt_(stmt), in_use_(in_use), owned_(owned) {}

// The source is left without a statement, so its destructor neither resets the statement nor
// releases the flag a second time.
SqliteQuery::SqliteQuery(SqliteQuery&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      owned_(other.owned_) {}

SqliteQuery::~SqliteQuery() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends the run and the read lock it may hold. It keeps bound values, so they are cleared
  // separately, or the next user of this SQL would inherit them. The flag is released last.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (in_use_ != nullptr) *in_use_ = false;
}

void SqliteQuery::fail() const { throw error_of(db_, sqlite3_errcode(db_)); }

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's
// buffer may go before next() is called.
SqliteQuery& SqliteQuery::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail();
  return *this;
}

SqliteQuery& SqliteQuery::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
  return *this;
}

bool SqliteQuery::next() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

int SqliteQuery::column_count() const { return sqlite3_column_count(stmt_); }

SqliteType SqliteQuery::type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return SqliteType::kInteger;
    case SQLITE_FLOAT:
      return SqliteType::kReal;
    case SQLITE_TEXT:
      return SqliteType::kText;
    case SQLITE_BLOB:
      return SqliteType::kBlob;
    default:
      return SqliteType::kNull;
  }
}

std::int64_t SqliteQuery::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double SqliteQuery::real(int column) const { return sqlite3_column_double(stmt_, column); }

// The type is asked first, since fetching text may convert the value, and the size last, since a
// conversion changes it. The view points into SQLite's memory and ends with the next step, a reset
// or another conversion of the column.
std::string_view SqliteQuery::bytes(int column) const {
  const void* data = type(column) == SqliteType::kBlob ? sqlite3_column_blob(stmt_, column)
                                                       : static_cast<const void*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) {
    // No memory for the conversion, or an empty value.
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) fail();
    return {};
  }
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::optional<std::string_view> SqliteQuery::text_or_blob(int column) const {
  const SqliteType t = type(column);
  if (t != SqliteType::kText && t != SqliteType::kBlob) return std::nullopt;
  return bytes(column);
}

std::optional<std::int64_t> SqliteQuery::integer_if(int column) const {
  // Checked because SQLite would convert silently: a real 1.5 would read as 1 and NULL as 0.
  if (type(column) != SqliteType::kInteger) return std::nullopt;
  return integer(column);
}

// ---- SqliteConnection ----

SqliteConnection::SqliteConnection(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), cache_(std::move(other.cache_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

// Cached statements are finalized first so that they do not keep the connection alive. Clearing
// both members makes a second call do nothing.
void SqliteConnection::close() noexcept {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  // close_v2 defers the close while a query run still holds a statement of its own.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqliteQuery SqliteConnection::query(SqlText sql) {
  auto prepare = [&] {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.view().data(), static_cast<int>(sql.view().size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) throw error_of(db_, rc);
    return stmt;
  };
  auto it = cache_.find(sql.view());
  if (it == cache_.end()) {
    Cached entry;
    // Prepared before the insertion, so SQL that fails to compile leaves no entry behind.
    entry.stmt = prepare();
    it = cache_.emplace(sql.view(), std::move(entry)).first;
  } else if (*it->second.in_use) {
    // The same SQL is being run further out; sharing its statement would disturb that run's
    // position and bindings.
    return SqliteQuery(db_, prepare(), nullptr, true);
  }
  *it->second.in_use = true;
  return SqliteQuery(db_, it->second.stmt, it->second.in_use.get(), false);
}

SqliteConnection open_sqlite_read_only(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!is_valid_utf8(name) || name.find('\0') != std::string::npos) {
    throw Error("path is not valid UTF-8 or holds a NUL character").wrap(open_message(path));
  }
  // An absolute path never starts with "file:", so SQLite never takes it for a URI.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) throw Error::os(ec.value()).wrap(open_message(path));

  // SQLITE_OPEN_NOMUTEX turns off the connection's own locking, so two threads must not use it at
  // the same time.
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_libversion_number() >= kExtendedCodesAsFlagVersion) flags |= SQLITE_OPEN_EXRESCODE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(absolute.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and has to be closed after
    // it is read.
    SqliteError cause = error_of(db, rc);
    sqlite3_close_v2(db);
    throw cause.wrap(open_message(path));
  }
  if (const int trc = sqlite3_busy_timeout(db, kBusyTimeoutMs); trc != SQLITE_OK) {
    SqliteError cause = error_of(db, trc);
    sqlite3_close_v2(db);
    throw cause;
  }
  return SqliteConnection(db, std::move(absolute));
}

}  // namespace torvel::base
