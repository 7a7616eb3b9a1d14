/*
 * Keeps one turn's state in a JSON file that several processes update one after another. A caller
 * opens a slot, which takes the turn's lock, then reads the file, changes the state and writes it
 * back before the slot is destroyed. The record functions turn tool calls into JSON and back; they
 * do not limit nesting themselves, so deep values have to go through storable_tool_value first.
 */
#include "coding_agents/agents/codex/pending_turn_store.hpp"

#include <sys/stat.h>

#include "base/hash.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents {
namespace {

// A pending file nests a tool value three levels down (file, tool_calls, record); deeper
// values would make the whole file unreadable.
constexpr std::size_t kStoredValueMaxDepth = base::kJsonMaxDepth - 1 - 3;

}  // namespace

// The zero byte keeps the pairs ("ab", "c") and ("a", "bc") apart: joined without it, both would
// hash "abc".
std::string pending_turn_key(std::string_view first_id, std::string_view second_id) {
  std::string joined;
  joined.reserve(first_id.size() + 1 + second_id.size());
  joined.append(first_id).push_back('\0');
  joined.append(second_id);
  return base::sha256_hex(joined);
}

PendingTurnSlot open_pending_turn_slot(std::string_view agent_folder, std::string_view first_id,
                                       std::string_view second_id) {
  const Path dir = coding_agents_state_dir() / "events" / std::string(agent_folder);
  base::make_directories(dir);
  const std::string key = pending_turn_key(first_id, second_id);
  // The lock has a file of its own because an atomic write replaces the .json file, and a lock on
  // the replaced one would not hold off a process that opens the new one.
  base::FileLock lock = base::FileLock::open(dir / (key + ".lock"));
  lock.lock();
  return PendingTurnSlot{dir / (key + ".json"), std::move(lock)};
}

std::optional<std::string> read_pending_turn_file(const PendingTurnSlot& slot) {
  // A turn with no file yet ends here, as an empty result and not an error.
  struct stat st {};
  if (::stat(slot.file.c_str(), &st) != 0) return std::nullopt;
  try {
    return base::read_file(slot.file);
  } catch (const base::Error& e) {
    // The bare system error: each agent's capture names the file in its own words.
    if (e.os_error() != 0) throw base::Error::os(e.os_error());
    throw;
  }
}

void write_pending_turn_file(const PendingTurnSlot& slot, std::string_view bytes) {
  write_agent_file_atomically(slot.file, bytes);
}

std::optional<JsonValue> storable_tool_value(std::optional<JsonValue> value) {
  // A value right at the limit stays as it is; one level more and it becomes a JSON string, which
  // adds no nesting.
  if (value && json_nesting_depth(*value, kStoredValueMaxDepth + 1) > kStoredValueMaxDepth) {
    return JsonValue(base::to_compact_json(*value));
  }
  return value;
}

void write_nullable(base::JsonWriter& w, std::string_view key, const std::optional<Timestamp>& t) {
  w.key(key);
  if (t) {
    w.value(base::format_rfc3339_z(*t));
  } else {
    w.null();
  }
}

void write_tool_call_record(base::JsonWriter& w, const ToolCallRecord& r, bool with_duration) {
  w.begin_object();
  w.field("id", r.id);
  w.field("name", r.name);
  write_nullable(w, "arguments", r.arguments);
  write_nullable(w, "output", r.output);
  write_nullable(w, "error", r.error);
  write_nullable(w, "started_at", r.started_at);
  write_nullable(w, "ended_at", r.ended_at);
  if (with_duration) write_nullable(w, "duration_ms", r.duration_ms);
  w.field("status", tool_call_status_text(r.status));
  w.end_object();
}

// Only id, name and status must be there. with_duration has to match what the record was written
// with.
ToolCallRecord read_tool_call_record(base::JsonView v, bool with_duration) {
  base::ObjectReader r(v, "struct ToolCallRecord");
  ToolCallRecord t;
  t.id = r.req<std::string>("id");
  t.name = r.req<std::string>("name");
  t.arguments = r.opt<JsonValue>("arguments");
  t.output = r.opt<JsonValue>("output");
  t.error = r.opt<std::string>("error");
  t.started_at = r.opt<Timestamp>("started_at");
  t.ended_at = r.opt<Timestamp>("ended_at");
  if (with_duration) t.duration_ms = r.opt<std::uint64_t>("duration_ms");
  t.status = r.req("status", deserialize_tool_call_status);
  r.finish();
  return t;
}

std::vector<ToolCallRecord> read_tool_call_records(base::ObjectReader& r, bool with_duration) {
  auto calls = r.opt("tool_calls", [&](base::JsonView v) {
    // Checked first because a loop over an object would yield its member values as if they were
    // records.
    if (!v.json().is_array()) base::throw_invalid_type(v.json(), "a sequence");
    std::vector<ToolCallRecord> out;
    out.reserve(v.json().size());
    for (const JsonValue& e : v.json()) out.push_back(read_tool_call_record(v.child(e), with_duration));
    return out;
  });
  return calls ? std::move(*calls) : std::vector<ToolCallRecord>{};
}

}  // namespace torvel::coding_agents::agents
