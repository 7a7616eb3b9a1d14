/*
 * Keeps the map of imported sessions between runs: read whole from the state directory, looked up
 * by agent and session key, and written back whole. Losing the file costs a repeated import, not
 * an error.
 */
#include "coding_agents/import/imported_sessions.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/queue/queue.hpp"

namespace torvel::coding_agents {

std::string imported_session_key(AgentKind kind, std::string_view session_key) {
  std::string key(agent_id(kind));
  key += '/';
  key += session_key;
  return key;
}

ImportedMap parse_imported_sessions(std::string_view text) {
  base::Json doc;
  try {
    doc = base::parse_json(text);
  } catch (const std::exception&) {
    return {};
  }
  if (!doc.is_object()) return {};
  ImportedMap out;
  for (const auto& [key, value] : doc.items()) {
    // One bad value discards the whole map, including entries already read, so all sessions count
    // as not imported.
    if (!value.is_string()) return {};
    auto time = base::parse_rfc3339(value.get_ref<const std::string&>());
    if (!time) return {};
    out.insert_or_assign(key, *time);
  }
  return out;
}

std::string serialize_imported_sessions(const ImportedMap& sessions) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  for (const auto& [key, time] : sessions) w.field(key, base::format_rfc3339_z(time));
  w.end_object();
  return out;
}

ImportedSessions read_imported_sessions() {
  ImportedSessions imported;
  // The path is set before the read, so that a first run without the file can still save to it.
  imported.path = coding_agents_state_dir() / "imported.json";
  try {
    imported.sessions = parse_imported_sessions(base::read_file(imported.path));
  } catch (const base::Error&) {
    // missing or unreadable: nothing imported yet
  }
  return imported;
}

void write_imported_sessions(const ImportedSessions& imported) {
  try {
    write_atomically(imported.path, serialize_imported_sessions(imported.sessions));
  } catch (const base::Error& e) {
    throw e.wrap("failed to save " + imported.path.string());
  }
}

bool already_imported(const ImportedMap& sessions, std::string_view agent_id, std::string_view session_key,
                      base::Timestamp modified) {
  // Must build the same key as imported_session_key, or recorded sessions are no longer found.
  std::string key(agent_id);
  key += '/';
  key += session_key;
  const auto found = sessions.find(key);
  // A session recorded at 10:00 is skipped while its modified time is still 10:00, and imported
  // again once that becomes 10:05.
  return found != sessions.end() && found->second >= modified;
}

}  // namespace torvel::coding_agents
