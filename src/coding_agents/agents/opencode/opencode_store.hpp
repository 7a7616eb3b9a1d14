#pragma once
// Past OpenCode sessions from its SQLite store (`opencode.db`: tables session, message, part, the
// records as JSON in `data`), rebuilt into the report its session-report plugin sends.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "coding_agents/agents/opencode/opencode_records.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::opencode {

struct OpenCodeSessionRow {
  std::string id;
  std::optional<std::string> title;
  std::int64_t time_updated = 0;  // Unix ms: the latest of the session, its messages and parts
  std::optional<std::string> parent_id;
  std::optional<std::string> agent;
  std::optional<std::int64_t> time_created;  // Unix ms: when the session was made
  bool operator==(const OpenCodeSessionRow&) const = default;
};

struct OpenCodeListing {
  std::vector<OpenCodeSessionRow> sessions;  // oldest creation first, then by id
  std::shared_ptr<base::SqliteConnection> db;  // absent when there is no store
};

// $OPENCODE_DB when it is an absolute path, else {$XDG_DATA_HOME or ~/.local/share}/opencode/opencode.db
// (an empty variable counts as unset).
std::filesystem::path opencode_db_path();

// No store file: an empty listing. Errors: the open error; SQLite's errors of the probe and of
// preparing the listing; "failed to list OpenCode sessions" over a row that cannot be read.
OpenCodeListing list_opencode_sessions();
OpenCodeListing list_opencode_sessions(const std::filesystem::path& db_path);

// The report of one stored session, as the plugin would send it.
HookPayload build_opencode_report(const OpenCodeSessionRow& row, base::SqliteConnection& db);
// Its compact JSON text, keys in ascending order.
std::string opencode_report_text(const HookPayload& report);

// The session's turns, with its stored title when that is not blank.
CapturedSession load_opencode_session(const OpenCodeSessionRow& row, base::SqliteConnection& db);

}  // namespace torvel::coding_agents::agents::opencode
