#pragma once
// `imported.json` of the state directory: the past sessions already imported, each under
// "{agent id}/{session key}" with the modified time the session had when its group was recorded.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "coding_agents/events/agent_kind.hpp"

namespace torvel::coding_agents {

// Keys in byte order: the file lists them that way.
using ImportedMap = std::map<std::string, base::Timestamp>;

struct ImportedSessions {
  std::filesystem::path path;
  ImportedMap sessions;
};

std::string imported_session_key(AgentKind kind, std::string_view session_key);

// An object of RFC 3339 texts; anything else (not JSON, another value, trailing text) is empty.
// A key given twice keeps its later time.
ImportedMap parse_imported_sessions(std::string_view text);
// Compact JSON, keys ascending, times in the "Z" form.
std::string serialize_imported_sessions(const ImportedMap& sessions);

// `imported.json` of the state directory; never fails: unreadable or malformed is empty.
ImportedSessions read_imported_sessions();
// Replaces the file atomically. Error: "failed to save {path}", the write error as its cause.
void write_imported_sessions(const ImportedSessions& imported);

// True when the session is recorded with a time at or after `modified`.
bool already_imported(const ImportedMap& sessions, std::string_view agent_id, std::string_view session_key,
                      base::Timestamp modified);

}  // namespace torvel::coding_agents
