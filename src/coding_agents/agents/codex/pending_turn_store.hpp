#pragma once
// The turns that Codex and Cursor report one hook event at a time, kept on disk between the
// `agents report` processes of one turn: `events/<agent>/<key>.json` beside its `<key>.lock`.
// A process locks the turn's lock file, reads the file, applies its event and writes it back;
// the lock serialises the processes of one turn, turns of their own run side by side.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/lock.hpp"
#include "coding_agents/capture/reader_records.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents::agents {

// 64 lower-case hex digits of SHA-256(first id, 0x00, second id); the ids exactly as given.
std::string pending_turn_key(std::string_view first_id, std::string_view second_id);

// One turn's file and its lock, held until the slot is destroyed.
struct PendingTurnSlot {
  Path file;  // <store>/<key>.json
  base::FileLock lock;
};

// Creates `<state dir>/events/<agent_folder>` and takes the turn's lock, waiting as long as
// another process holds it. Errors: "failed to create {folder}", "failed to open {lock}",
// "failed to lock {lock}".
PendingTurnSlot open_pending_turn_slot(std::string_view agent_folder, std::string_view first_id,
                                       std::string_view second_id);

// The file's bytes; nothing when it does not exist. Error: the system's error alone.
std::optional<std::string> read_pending_turn_file(const PendingTurnSlot& slot);

// Replaces the file atomically; on failure the previous file stays whole.
void write_pending_turn_file(const PendingTurnSlot& slot, std::string_view bytes);

// A tool value as a pending file keeps it: one nested too deep to be read back from the file
// is kept as its compact JSON text.
std::optional<JsonValue> storable_tool_value(std::optional<JsonValue> value);

// The tool-call records of both agents' files, keys in the order id, name, arguments, output,
// error, started_at, ended_at, [duration_ms,] status; absent values as null. Codex records have
// no duration key.
void write_tool_call_record(base::JsonWriter& w, const ToolCallRecord& record, bool with_duration);
ToolCallRecord read_tool_call_record(base::JsonView v, bool with_duration);
// The file's `tool_calls`: a missing or null key is an empty list.
std::vector<ToolCallRecord> read_tool_call_records(base::ObjectReader& r, bool with_duration);

// A key and its value, or null when the value is absent. Timestamps as the event model writes them.
template <class T>
void write_nullable(base::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}
void write_nullable(base::JsonWriter& w, std::string_view key, const std::optional<Timestamp>& t);

}  // namespace torvel::coding_agents::agents
