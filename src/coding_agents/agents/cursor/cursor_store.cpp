/*
 * Finds Cursor's data on disk and reads it leniently: folders that cannot be listed and values
 * that are not JSON come back as nothing, while SQLite's errors reach the caller. The path
 * functions locate the two stores. A value fetched by read_cursor_disk_kv can be handed to
 * cursor_composer_parent, which takes the parent chat from it. For command-line transcripts the
 * parent comes from where the file lies, not from its contents.
 */
#include "coding_agents/agents/cursor/cursor_store.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::cursor {
namespace {

// A missing key and a value of another type look the same to the caller, so a malformed detail is
// dropped instead of throwing.
std::optional<std::string> json_text(const JsonValue& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A transcript's entry when its last-write time can be read and its stem is UTF-8.
void add_transcript(std::vector<CursorTranscriptFile>& out, const Path& path, std::optional<std::string> parent) {
  std::error_code ec;
  // The error-code form keeps a file that vanished after the listing from throwing and ending the
  // whole walk.
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return;
  std::string stem = path.stem().native();
  if (!base::is_valid_utf8(stem)) return;
  out.push_back({std::move(stem), path, std::move(parent), base::from_file_time(time)});
}

// Lets the walk go on where a folder is missing, such as a session without a subagents folder.
std::vector<base::DirEntry> entries_or_none(const Path& dir) {
  try {
    return base::list_directory(dir);
  } catch (const base::Error&) {
    return {};
  }
}

}  // namespace

Path cursor_config_dir() {
  if (auto dir = agent_env_path("CURSOR_CONFIG_DIR")) return *dir;
  if (auto config = agent_env_path("XDG_CONFIG_HOME")) return *config / "cursor";
  return home_dir_or_dot() / ".cursor";
}

Path cursor_projects_dir() { return cursor_config_dir() / "projects"; }

std::optional<Path> cursor_state_db_path() { return cursor_state_db_path(platform::system_known_folders()); }

std::optional<Path> cursor_state_db_path(const platform::KnownFolders& folders) {
  auto roaming = folders.roaming_app_data();
  if (!roaming) return std::nullopt;
  Path path = *roaming / "Cursor/User/globalStorage/state.vscdb";
  std::error_code ec;
  // With an error code given, a path that is missing or cannot be examined counts as no database
  // instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<JsonValue> read_cursor_disk_kv(base::SqliteConnection& db, std::string_view key) {
  auto query = db.query("SELECT value FROM cursorDiskKV WHERE key = ?1");
  query.bind(1, key);
  if (!query.next()) return std::nullopt;
  auto bytes = query.text_or_blob(0);
  if (!bytes) return std::nullopt;
  try {
    // Text that is not JSON is treated like a missing row, which sends chat_parent on to the
    // transcripts.
    return base::parse_json(*bytes);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<CodingAgentSessionParent> cursor_composer_parent(std::string_view session_id,
                                                               const JsonValue& composer_data) {
  if (!composer_data.is_object()) return std::nullopt;
  auto info = composer_data.find("subagentInfo");
  if (info == composer_data.end() || !info->is_object()) return std::nullopt;
  // A blank first choice is still the choice (and is then refused).
  auto parent = json_text(*info, "parentComposerId");
  // Used only when the first key is missing or not a string: a parentComposerId of 7 falls through
  // to this one.
  if (!parent) parent = json_text(*info, "rootParentConversationId");
  if (!parent) return std::nullopt;
  return build_session_parent(session_id, *parent, json_text(*info, "toolCallId"),
                              json_text(*info, "subagentTypeName"));
}

// Under a project, agent-transcripts/s/s.jsonl is the main transcript of session s, and
// agent-transcripts/s/subagents/t.jsonl is session t with parent s.
std::vector<CursorTranscriptFile> list_cursor_agent_transcripts(const Path& projects_dir) {
  std::vector<CursorTranscriptFile> out;
  for (const auto& project : entries_or_none(projects_dir)) {
    const Path transcripts = projects_dir / project.name / "agent-transcripts";
    for (const auto& session : entries_or_none(transcripts)) {
      // The folder name becomes a file name and a parent id below, so one that is not UTF-8 drops
      // the session and its subagents.
      if (!base::is_valid_utf8(session.name)) continue;
      const Path folder = transcripts / session.name;
      // Not checked for existence first: a missing file has no last-write time and is left out by
      // add_transcript.
      add_transcript(out, folder / (session.name + ".jsonl"), std::nullopt);
      const Path subagents = folder / "subagents";
      for (const auto& sub : entries_or_none(subagents)) {
        const Path file = subagents / sub.name;
        if (file.extension() != ".jsonl") continue;
        add_transcript(out, file, session.name);
      }
    }
  }
  // chat_parent takes the first match, so this order decides which of two files with the same stem
  // it uses.
  std::sort(out.begin(), out.end(), [](const CursorTranscriptFile& a, const CursorTranscriptFile& b) {
    return std::tie(a.modified, a.session_id, a.path, a.parent_id) <
           std::tie(b.modified, b.session_id, b.path, b.parent_id);
  });
  return out;
}

}  // namespace torvel::coding_agents::agents::cursor
