#pragma once
// Where Cursor keeps what we read: its configuration folder (whose `projects` folder holds the
// command-line agent's transcripts) and the editor's `state.vscdb`, whose `cursorDiskKV` table
// holds the editor's chats.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "coding_agents/events/event.hpp"
#include "platform/known_folders.hpp"

namespace torvel::coding_agents::agents::cursor {

using Path = std::filesystem::path;

// One command-line transcript found under the projects folder.
struct CursorTranscriptFile {
  std::string session_id;             // the file's stem
  Path path;
  std::optional<std::string> parent_id;  // a subagent's: the main transcript's folder name
  base::Timestamp modified;             // last write
  bool operator==(const CursorTranscriptFile&) const = default;
};

// $CURSOR_CONFIG_DIR, else $XDG_CONFIG_HOME/cursor, else ~/.cursor; empty variables count as unset.
Path cursor_config_dir();
Path cursor_projects_dir();

// `Cursor/User/globalStorage/state.vscdb` in the roaming application-data folder, when that is a
// regular file (links followed).
std::optional<Path> cursor_state_db_path();
std::optional<Path> cursor_state_db_path(const platform::KnownFolders& folders);

// The JSON value stored under `key`: absent without a row, or when the value is not text or
// blob holding JSON. SQLite's errors pass through unchanged.
std::optional<JsonValue> read_cursor_disk_kv(base::SqliteConnection& db, std::string_view key);

// The parent chat named by a `composerData` value's `subagentInfo`.
std::optional<CodingAgentSessionParent> cursor_composer_parent(std::string_view session_id,
                                                               const JsonValue& composer_data);

// Main and subagent transcripts, oldest first (ties: session id, path, parent id). Never fails:
// what cannot be read is left out.
std::vector<CursorTranscriptFile> list_cursor_agent_transcripts(const Path& projects_dir);

}  // namespace torvel::coding_agents::agents::cursor
