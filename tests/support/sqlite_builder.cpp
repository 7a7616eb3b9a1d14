/*
 * Writes SQLite files for tests. SqliteBuilder owns the connection and turns SQLite's error codes
 * into exceptions that carry its message. CursorStateDb and OpenCodeStore each hold one, create
 * their tables in the constructor, and add rows through run(), with JSON dumped to text before it
 * is bound. Unless a test opens a transaction through db(), each row is committed when its call
 * returns.
 */
#include "support/sqlite_builder.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace torvel::test {
namespace {

// The message is the connection's latest, so this must be called before another SQLite call
// replaces it.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

SqliteBuilder::SqliteBuilder(const std::filesystem::path& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // The text belongs to the connection, so it is copied before the close. A failed open can
    // still leave a handle that has to be released.
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    throw std::runtime_error("open " + path.string() + ": " + message);
  }
  // Test files need no durability; every insert is its own transaction.
  exec("PRAGMA synchronous = OFF");
}

SqliteBuilder::~SqliteBuilder() { sqlite3_close_v2(db_); }

void SqliteBuilder::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, text);
}

// Prepares, binds, steps once and finalizes. Only the first statement in the text is compiled;
// several statements need exec().
void SqliteBuilder::run(std::string_view sql, const std::vector<SqlValue>& values) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) fail(db_, sql);
  // SQLite numbers parameters from 1, so values[0] goes to ?1.
  int index = 1;
  for (const auto& v : values) {
    int rc = SQLITE_OK;
    // The variant's alternative decides the stored type before column affinity applies: a
    // std::string is bound as text and a SqlBlob as a blob, even when their bytes are equal.
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // The explicit size keeps zero bytes inside the text, and SQLITE_TRANSIENT makes SQLite take
      // its own copy.
      rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = std::get<SqlBlob>(v).bytes;
      rc = sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    // Reached, for example, when there are more values than parameters. The statement is finalized
    // first because fail() does not return.
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      fail(db_, sql);
    }
    ++index;
  }
  // One step completes a plain insert or update. A statement that yields rows is accepted too, but
  // its first row is discarded and the rest are not read.
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(db_, sql);
}

CursorStateDb::CursorStateDb(const std::filesystem::path& path) : db_(path) {
  // Because the key replaces on conflict, a second put under the same key overwrites the first row
  // instead of failing. An existing table is kept with its rows.
  db_.exec("CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
}

void CursorStateDb::put(std::string_view key, const SqlValue& value) {
  db_.run("INSERT INTO cursorDiskKV (key, value) VALUES (?1, ?2)", {std::string(key), value});
}

void CursorStateDb::put_json(std::string_view key, const nlohmann::json& value, bool as_blob) {
  std::string text = value.dump();
  // The bytes are the same either way; only the storage class differs, so typeof(value) gives
  // 'blob' or 'text'.
  if (as_blob) {
    put(key, SqlBlob{std::move(text)});
  } else {
    put(key, std::move(text));
  }
}

void CursorStateDb::put_composer(std::string_view chat_id, const nlohmann::json& value, bool as_blob) {
  put_json("composerData:" + std::string(chat_id), value, as_blob);
}

void CursorStateDb::put_bubble(std::string_view chat_id, std::string_view bubble_id, const nlohmann::json& value) {
  // Chat "chat-1" and bubble "u" give the key "bubbleId:chat-1:u". Nothing checks that the chat
  // has a composer row.
  put_json("bubbleId:" + std::string(chat_id) + ":" + std::string(bubble_id), value);
}

// The tables are created without IF NOT EXISTS, so opening a file that already has them throws.
// with_agent_ must match the columns made here, since add_session chooses its insert by it.
OpenCodeStore::OpenCodeStore(const std::filesystem::path& path, bool with_agent) : db_(path), with_agent_(with_agent) {
  db_.exec(std::string("CREATE TABLE session (id text PRIMARY KEY, project_id text NOT NULL DEFAULT 'global', "
                       "parent_id text, title text, ") +
           (with_agent ? "agent text, " : "") +
           "time_created integer NOT NULL, time_updated integer NOT NULL);"
           "CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL, "
           "time_updated integer NOT NULL, data text NOT NULL);"
           "CREATE INDEX message_session_time_created_id_idx ON message (session_id, time_created, id);"
           "CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT NULL, "
           "time_created integer NOT NULL DEFAULT 0, time_updated integer NOT NULL, data text NOT NULL);"
           "CREATE INDEX part_message_id_id_idx ON part (message_id, id);"
           "CREATE INDEX part_session_idx ON part (session_id);");
}

void OpenCodeStore::add_session(const Session& s) {
  // A session without a parent stores NULL, not an empty string. project_id is not set, so it
  // takes the default 'global'.
  const SqlValue parent = s.parent_id ? SqlValue(*s.parent_id) : SqlValue(nullptr);
  // Naming a missing column would fail the insert, so without it s.agent is ignored.
  if (with_agent_) {
    db_.run("INSERT INTO session (id, parent_id, title, agent, time_created, time_updated) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {s.id, parent, s.title, s.agent, s.created, s.updated});
  } else {
    db_.run("INSERT INTO session (id, parent_id, title, time_created, time_updated) VALUES (?1, ?2, ?3, ?4, ?5)",
            {s.id, parent, s.title, s.created, s.updated});
  }
}

void OpenCodeStore::add_message(std::string_view session, std::string_view id, std::int64_t created,
                                const SqlValue& data, std::int64_t updated) {
  // No foreign key ties the row to a session, so a message may name one that does not exist. A
  // repeated id or null data breaks a constraint and throws.
  db_.run("INSERT INTO message (id, session_id, time_created, time_updated, data) VALUES (?1, ?2, ?3, ?4, ?5)",
          {std::string(id), std::string(session), created, updated, data});
}

void OpenCodeStore::add_part(std::string_view session, std::string_view message, std::string_view id,
                             const SqlValue& data, std::int64_t updated) {
  // time_created is left at its default of 0; only the update time can be chosen here.
  db_.run("INSERT INTO part (id, message_id, session_id, time_updated, data) VALUES (?1, ?2, ?3, ?4, ?5)",
          {std::string(id), std::string(message), std::string(session), updated, data});
}

}  // namespace torvel::test
