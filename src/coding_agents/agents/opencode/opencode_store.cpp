#include "coding_agents/agents/opencode/opencode_store.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/agents/opencode/opencode_plain.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/events/event_validation.hpp"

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

// Rows read straight into messages and parts, without building the generic values of the
// rebuilt report.
namespace stored {

using plain::NotPlain;
using plain::object_of;
using simdjson::dom::element;

// The parser checks the text as UTF-8 itself; whatever it refuses goes to the report's reader.
element row_data(const SqliteQuery& q, int column, json_lines::DocumentParser& parser) {
  if (q.type(column) != SqliteType::kText) throw NotPlain{};
  auto data = parser.fast(q.bytes(column));
  if (!data) throw NotPlain{};
  return object_of(data);
}

// The session's parts by message, each message's parts in the order `ORDER BY message_id, id`
// gives them. Groups are found by message id through an open-addressing table; the ids are kept
// in one buffer.
class PartGroups {
 public:
  std::size_t size() const { return groups_.size(); }

  // The parts of the message `id`, once; nothing for a message without parts.
  std::vector<Part> take(std::string_view id) {
    const std::uint64_t entry = *probe(id);
    if (entry == kEmpty) return {};
    Group& g = groups_[entry & kGroupMask];
    if (g.taken) return {};
    g.taken = true;
    return std::move(g.parts);
  }

  // The group of `message_id`, added last when it is new.
  std::size_t group_of(std::string_view message_id) {
    if (last_ < groups_.size() && text(groups_[last_].message_id) == message_id) return last_;
    if ((groups_.size() + 1) * 2 > table_.size()) grow();
    std::uint64_t* entry = probe(message_id);
    if (*entry == kEmpty) {
      *entry = (hash_tag(message_id) & ~kGroupMask) | groups_.size();
      groups_.push_back({keep(message_id), {}, {}});
    }
    last_ = static_cast<std::size_t>(*entry & kGroupMask);
    return last_;
  }

  // Adds the part `id` to its group; false when its id sorts before the group's last one.
  bool add_in_id_order(std::size_t group, Part part, std::string_view id) {
    Group& g = groups_[group];
    const bool ordered = g.parts.empty() || !(id < text(g.last_id));
    if (g.parts.empty()) g.parts.reserve(4);  // a step's start, its text or tool, its finish
    g.parts.push_back(std::move(part));
    g.last_id = keep(id);
    return ordered;
  }

  void add(std::size_t group, Part part) { groups_[group].parts.push_back(std::move(part)); }

 private:
  using Span = std::pair<std::size_t, std::size_t>;  // where in `texts_`, how long
  struct Group {
    Span message_id;
    std::vector<Part> parts;
    Span last_id;
    bool taken = false;
  };
  // A table entry: the id's hash in the high half (compared before the id), its group in the
  // low half.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kGroupMask = 0xffffffffu;

  static std::uint64_t hash_tag(std::string_view id) { return std::hash<std::string_view>{}(id); }

  std::string_view text(Span span) const { return std::string_view(texts_).substr(span.first, span.second); }

  Span keep(std::string_view id) {
    const Span span(texts_.size(), id.size());
    texts_ += id;
    return span;
  }

  // The entry holding `id`, or the empty one where it would go.
  std::uint64_t* probe(std::string_view id) {
    if (table_.empty()) grow();
    const std::uint64_t tag = hash_tag(id) & ~kGroupMask;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(tag >> 32) & mask;; i = (i + 1) & mask) {
      std::uint64_t& entry = table_[i];
      if (entry == kEmpty) return &entry;
      if ((entry & ~kGroupMask) == tag && text(groups_[entry & kGroupMask].message_id) == id) return &entry;
    }
  }

  // Twice the slots; an entry's slot follows from its hash, so no id is read again.
  void grow() {
    std::vector<std::uint64_t> old =
        std::exchange(table_, std::vector<std::uint64_t>(std::max<std::size_t>(64, table_.size() * 2), kEmpty));
    const std::size_t mask = table_.size() - 1;
    for (const std::uint64_t entry : old) {
      if (entry == kEmpty) continue;
      std::size_t i = static_cast<std::size_t>(entry >> 32) & mask;
      while (table_[i] != kEmpty) i = (i + 1) & mask;
      table_[i] = entry;
    }
  }

  std::vector<Group> groups_;
  std::string texts_;  // message ids and part ids, one after another
  std::vector<std::uint64_t> table_;
  std::size_t last_ = 0;  // the group found last: parts of one message usually come together
};

// Whether SQLite orders the parts' texts as their bytes: the store keeps its texts as UTF-8 and
// the part table declares no collation.
bool parts_order_as_bytes(base::SqliteConnection& db) {
  auto q = db.query(
      "SELECT (SELECT encoding FROM pragma_encoding) = 'UTF-8'\n"
      "   AND coalesce((SELECT sql LIKE 'CREATE TABLE %' AND instr(lower(sql), 'collate') = 0\n"
      "                   FROM sqlite_master WHERE type = 'table' AND name = 'part'), 0)");
  if (!q.next()) return false;
  return q.integer_if(0).value_or(0) == 1;
}

// The parts as they are stored, grouped here by message. Only when the ids compare as bytes, and
// only when each message's parts come in id order (as a store that adds parts with rising ids
// keeps them), which spares SQLite sorting them; nothing otherwise.
std::optional<PartGroups> part_groups_as_stored(const OpenCodeSessionRow& row, base::SqliteConnection& db,
                                                json_lines::DocumentParser& parser) {
  if (!parts_order_as_bytes(db)) return std::nullopt;
  PartGroups groups;
  auto q = db.query("SELECT id, message_id, data FROM part WHERE session_id = ?1");
  q.bind(1, row.id);
  while (q.next()) {
    const std::string_view id = text_view(q, 0, "id");
    const std::string_view message_id = text_view(q, 1, "message_id");
    const std::size_t group = groups.group_of(message_id);
    if (!groups.add_in_id_order(group, plain::part(row_data(q, 2, parser), message_id), id)) return std::nullopt;
  }
  return groups;
}

// The parts in SQLite's order, grouped by message. A group ends where the message id changes; a
// message met again later (under an unusual collation) joins its first group.
PartGroups part_groups_ordered(const OpenCodeSessionRow& row, base::SqliteConnection& db,
                               json_lines::DocumentParser& parser) {
  PartGroups groups;
  auto q = db.query("SELECT id, message_id, data FROM part WHERE session_id = ?1 ORDER BY message_id, id");
  q.bind(1, row.id);
  while (q.next()) {
    text_view(q, 0, "id");
    const std::string_view message_id = text_view(q, 1, "message_id");
    groups.add(groups.group_of(message_id), plain::part(row_data(q, 2, parser), message_id));
  }
  return groups;
}

// The session's messages in the order the report's reader puts them: stable by creation time.
std::optional<std::vector<Message>> messages(const OpenCodeSessionRow& row, base::SqliteConnection& db) {
  try {
    json_lines::DocumentParser parser;
    std::optional<PartGroups> stored = part_groups_as_stored(row, db, parser);
    PartGroups groups = stored ? std::move(*stored) : part_groups_ordered(row, db, parser);
    std::vector<Message> found;
    found.reserve(groups.size());
    {
      auto q = db.query("SELECT id, data FROM message WHERE session_id = ?1 ORDER BY time_created, id");
      q.bind(1, row.id);
      while (q.next()) {
        std::string id = text_column(q, 0, "id");
        Message& m = found.emplace_back();
        m.parts = groups.take(id);
        m.info = plain::info(row_data(q, 1, parser), std::move(id));
        if (copied_by_fork(m.info.time.created, row.time_created)) found.pop_back();
      }
    }
    return plain::in_creation_order(std::move(found));
  } catch (const NotPlain&) {
    return std::nullopt;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace stored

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
                               "           coalesce((SELECT max(time_updated) FROM part WHERE session_id = session.id), 0)),\n"
                               "       time_created\n"
                               "  FROM session ORDER BY time_created, id")
                         : db->query(
                               "SELECT id, title, time_updated, parent_id, NULL,\n"
                               "       max(time_updated,\n"
                               "           coalesce((SELECT max(time_updated) FROM message WHERE session_id = session.id), 0),\n"
                               "           coalesce((SELECT max(time_updated) FROM part WHERE session_id = session.id), 0)),\n"
                               "       time_created\n"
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
      row.time_created = query.integer_if(6);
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
  report.session_created = row.time_created;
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
  if (report.session_created) out["session_created"] = *report.session_created;
  if (report.parent_id) {
    out["parent_id"] = *report.parent_id;
    out["agent"] = report.agent.value_or(nullptr);
    out["tool_call_id"] = report.tool_call_id ? JsonValue(*report.tool_call_id) : JsonValue(nullptr);
  }
  return base::to_compact_json(out);
}

CapturedSession load_opencode_session(const OpenCodeSessionRow& row, base::SqliteConnection& db) {
  CapturedSession session;
  if (auto messages = stored::messages(row, db)) {
    session.session_id = row.id;
    if (row.parent_id) {
      session.parent =
          build_session_parent(row.id, *row.parent_id, tool_call_in_parent(db, *row.parent_id, row.id), row.agent);
    }
    add_opencode_turns(session, std::move(*messages));
  } else {
    session = opencode_session_from_payload(build_opencode_report(row, db));
  }
  if (row.title && !base::is_blank(*row.title)) session.title = row.title;
  return session;
}

}  // namespace torvel::coding_agents::agents::opencode
