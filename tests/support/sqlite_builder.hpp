#pragma once
// Real SQLite files for tests: a writable database with bound inserts, and the agents' stores
// built on it (Cursor's `state.vscdb`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace torvel::test {

struct SqlBlob {
  std::string bytes;
};
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, SqlBlob>;

// A database opened read-write (created when missing). Failures abort the test with SQLite's
// message.
class SqliteBuilder {
 public:
  explicit SqliteBuilder(const std::filesystem::path& path);
  ~SqliteBuilder();
  SqliteBuilder(const SqliteBuilder&) = delete;
  SqliteBuilder& operator=(const SqliteBuilder&) = delete;

  // One or more statements without parameters.
  void exec(std::string_view sql);
  // One statement with its parameters bound in order (?1, ?2, ...).
  void run(std::string_view sql, const std::vector<SqlValue>& values);

 private:
  sqlite3* db_ = nullptr;
};

// Cursor's editor store: `cursorDiskKV(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)`.
class CursorStateDb {
 public:
  explicit CursorStateDb(const std::filesystem::path& path);

  void put(std::string_view key, const SqlValue& value);
  // Values as JSON text, stored as text (the usual form) or as a blob.
  void put_json(std::string_view key, const nlohmann::json& value, bool as_blob = false);
  // "composerData:{chat}" and "bubbleId:{chat}:{bubble}".
  void put_composer(std::string_view chat_id, const nlohmann::json& value, bool as_blob = false);
  void put_bubble(std::string_view chat_id, std::string_view bubble_id, const nlohmann::json& value);

  SqliteBuilder& db() { return db_; }

 private:
  SqliteBuilder db_;
};

// OpenCode's store: the columns of `session`, `message` and `part` that matter, times in Unix ms.
class OpenCodeStore {
 public:
  // `with_agent`: the session table has the `agent` column (older stores lack it).
  explicit OpenCodeStore(const std::filesystem::path& path, bool with_agent = true);

  struct Session {
    std::string id;
    std::int64_t created = 0;
    std::int64_t updated = 0;
    std::optional<std::string> parent_id{};
    SqlValue title = std::string("title");
    SqlValue agent = nullptr;
  };
  void add_session(const Session& s);
  // `data` as stored: JSON text normally, anything else to make a bad row.
  void add_message(std::string_view session, std::string_view id, std::int64_t created, const SqlValue& data,
                   std::int64_t updated = 0);
  void add_part(std::string_view session, std::string_view message, std::string_view id, const SqlValue& data,
                std::int64_t updated = 0);
  void add_message(std::string_view session, std::string_view id, std::int64_t created, const nlohmann::json& data,
                   std::int64_t updated = 0) {
    add_message(session, id, created, SqlValue(data.dump()), updated);
  }
  void add_part(std::string_view session, std::string_view message, std::string_view id, const nlohmann::json& data,
                std::int64_t updated = 0) {
    add_part(session, message, id, SqlValue(data.dump()), updated);
  }

  SqliteBuilder& db() { return db_; }

 private:
  SqliteBuilder db_;
  bool with_agent_;
};

}  // namespace torvel::test
