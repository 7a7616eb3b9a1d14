#include "coding_agents/agents/opencode/opencode_store.hpp"

#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents::agents::opencode {
namespace {

using base::SqliteQuery;
using base::SqliteType;

// Texts reach JSON values and events, so they must be UTF-8. Valid until the next step.
std::string_view text_view(const SqliteQuery& q, int column, const char* name) {
  if (q.type(column) != SqliteType::kText) {
    throw base::Error(std::string("column ") + name + " is not text");
  }
  const std::string_view t = q.bytes(column);
  if (!base::is_valid_utf8(t)) throw base::Error(std::string("column ") + name + " is not valid UTF-8");
  return t;
}

std::string text_column(const SqliteQuery& q, int column, const char* name) {
  return std::string(text_view(q, column, name));
}

std::optional<std::string> optional_text_column(const SqliteQuery& q, int column, const char* name) {
  if (q.is_null(column)) return std::nullopt;
  return text_column(q, column, name);
}

JsonValue json_object_column(const SqliteQuery& q, int column, json_lines::DocumentParser& parser) {
  JsonValue value;
  try {
    value = parser.parse(text_view(q, column, "data"));
  } catch (const base::Error& e) {
    throw e.wrap("OpenCode stored a row that is not a JSON object");
  }
  if (!value.is_object()) {
    throw base::Error("invalid type: " + std::string(base::json_kind_name(value)) + ", expected a map")
        .wrap("OpenCode stored a row that is not a JSON object");
  }
  return value;
}

std::optional<std::string> tool_call_in_parent(base::SqliteConnection& db, const std::string& parent_id,
                                               const std::string& own_id) {
  auto q = db.query("SELECT data FROM part WHERE session_id = ?1 AND instr(data, ?2) > 0");
  q.bind(1, parent_id).bind(2, own_id);
  while (q.next()) {
    auto bytes = q.text_or_blob(0);
    if (!bytes) continue;
    JsonValue data;
    try {
      data = base::parse_json(*bytes);
    } catch (const base::Error&) {
      continue;
    }
    if (!data.is_object()) continue;
    auto type = data.find("type");
    if (type == data.end() || *type != "tool") continue;
    const JsonValue::json_pointer pointer("/state/metadata/sessionId");
    if (!data.contains(pointer)) continue;
    const JsonValue& session = data.at(pointer);
    if (!session.is_string() || session.get_ref<const std::string&>() != own_id) continue;
    auto call = data.find("callID");
    if (call != data.end() && call->is_string()) return call->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path opencode_db_path() {
  if (auto db = agent_env_path("OPENCODE_DB"); db && db->is_absolute()) return *db;
  const std::filesystem::path data = agent_env_path("XDG_DATA_HOME").value_or(home_dir_or_dot() / ".local" / "share");
  return data / "opencode" / "opencode.db";
}

OpenCodeListing list_opencode_sessions() { return list_opencode_sessions(opencode_db_path()); }

OpenCodeListing list_opencode_sessions(const std::filesystem::path& db_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_path, ec)) return {};
  auto db = std::make_shared<base::SqliteConnection>(base::open_sqlite_read_only(db_path));
  bool has_agent = false;
  {
    auto probe = db->query("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2");
    probe.bind(1, std::string_view("session")).bind(2, std::string_view("agent"));
    if (!probe.next()) throw base::Error("the column probe returned no row");
    auto n = probe.integer_if(0);
    if (!n) throw base::Error("the column probe returned no count");
    has_agent = *n > 0;
  }
  // A session's own update time can lag behind its last message or part: the latest of all
  // three tells when it last changed.
  auto query = has_agent ? db->query(
                               "SELECT id, title, time_updated, parent_id, agent,\n"
                               "       max(time_updated,\n"
                               "           coalesce((SELECT max(time_updated) FROM message WHERE session_id = session.id), 0),\n"
                               "           coalesce((SELECT max(time_updated) FROM part WHERE session_id = session.id), 0))\n"
                               "  FROM session ORDER BY time_created, id")
                         : db->query(
                               "SELECT id, title, time_updated, parent_id, NULL,\n"
                               "       max(time_updated,\n"
                               "           coalesce((SELECT max(time_updated) FROM message WHERE session_id = session.id), 0),\n"
                               "           coalesce((SELECT max(time_updated) FROM part WHERE session_id = session.id), 0))\n"
                               "  FROM session ORDER BY time_created, id");
  OpenCodeListing listing;
  try {
    while (query.next()) {
      OpenCodeSessionRow row;
      row.id = text_column(query, 0, "id");
      row.title = optional_text_column(query, 1, "title");
      if (!query.integer_if(2)) throw base::Error("column time_updated is not an integer");
      row.parent_id = optional_text_column(query, 3, "parent_id");
      row.agent = optional_text_column(query, 4, "agent");
      auto modified = query.integer_if(5);
      row.time_updated = modified ? *modified : query.integer(2);
      listing.sessions.push_back(std::move(row));
    }
  } catch (const base::Error& e) {
    throw e.wrap("failed to list OpenCode sessions");
  }
  if (!listing.sessions.empty()) listing.db = std::move(db);
  return listing;
}

HookPayload build_opencode_report(const OpenCodeSessionRow& row, base::SqliteConnection& db) {
  json_lines::DocumentParser parser;
  std::unordered_map<std::string, JsonValue> parts_of;
  {
    auto q = db.query("SELECT id, message_id, data FROM part WHERE session_id = ?1 ORDER BY message_id, id");
    q.bind(1, row.id);
    while (q.next()) {
      std::string id = text_column(q, 0, "id");
      std::string message_id = text_column(q, 1, "message_id");
      JsonValue part = json_object_column(q, 2, parser);
      part["id"] = std::move(id);
      part["messageID"] = message_id;
      auto& list = parts_of[message_id];
      if (list.is_null()) list = JsonValue::array();
      list.push_back(std::move(part));
    }
  }
  HookPayload report;
  report.session_id = row.id;
  {
    auto q = db.query("SELECT id, data FROM message WHERE session_id = ?1 ORDER BY time_created, id");
    q.bind(1, row.id);
    while (q.next()) {
      std::string id = text_column(q, 0, "id");
      JsonValue info = json_object_column(q, 1, parser);
      info["id"] = id;
      JsonValue parts = JsonValue::array();
      if (auto it = parts_of.find(id); it != parts_of.end()) {
        parts = std::move(it->second);
        parts_of.erase(it);
      }
      report.messages.push_back(JsonValue{{"info", std::move(info)}, {"parts", std::move(parts)}});
    }
  }
  if (row.parent_id) {
    report.parent_id = row.parent_id;
    report.agent = row.agent ? JsonValue(*row.agent) : JsonValue(nullptr);
    report.tool_call_id = tool_call_in_parent(db, *row.parent_id, row.id);
  }
  return report;
}

std::string opencode_report_text(const HookPayload& report) {
  JsonValue out = {{"session_id", report.session_id}, {"messages", report.messages}};
  if (report.parent_id) {
    out["parent_id"] = *report.parent_id;
    out["agent"] = report.agent.value_or(nullptr);
    out["tool_call_id"] = report.tool_call_id ? JsonValue(*report.tool_call_id) : JsonValue(nullptr);
  }
  return base::to_compact_json(out);
}

CapturedSession load_opencode_session(const OpenCodeSessionRow& row, base::SqliteConnection& db) {
  CapturedSession session = opencode_session_from_payload(build_opencode_report(row, db));
  if (row.title && !base::is_blank(*row.title)) session.title = row.title;
  return session;
}

}  // namespace torvel::coding_agents::agents::opencode
