#include "coding_agents/agents/cursor/cursor_history.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/capture/capture_helpers.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::cursor {
namespace {

const JsonValue* member(const JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const JsonValue* at_path(const JsonValue& v, std::string_view a, std::string_view b) {
  const JsonValue* first = member(v, a);
  return first == nullptr ? nullptr : member(*first, b);
}

std::optional<std::string> non_blank_member(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return non_blank_text(std::string_view(v->get_ref<const std::string&>()));
}

std::optional<std::int64_t> json_i64(const JsonValue& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<Timestamp> millis_time(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  auto ms = json_i64(*v);
  if (!ms) return std::nullopt;
  return Timestamp::from_unix_millis(*ms);
}

std::optional<Timestamp> bubble_time(const JsonValue& bubble) {
  const JsonValue* created = member(bubble, "createdAt");
  if (created != nullptr && created->is_string()) return base::parse_rfc3339(created->get_ref<const std::string&>());
  return millis_time(created);
}

// A non-negative whole count; anything else counts as 0.
std::uint64_t token_count(const JsonValue* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A text holding JSON becomes that value; anything else stays as it is.
JsonValue json_or_as_is(const JsonValue& v, json_lines::DocumentParser& parser) {
  if (!v.is_string()) return v;
  try {
    return parser.parse(v.get_ref<const std::string&>());
  } catch (const base::Error&) {
    return v;
  }
}

ToolCallStatus chat_tool_status(const std::optional<std::string>& status) {
  if (!status) return ToolCallStatus::Unknown;
  const std::string& s = *status;
  if (s == "completed" || s == "success") return ToolCallStatus::Succeeded;
  if (s == "error" || s == "failed") return ToolCallStatus::Failed;
  if (s == "denied" || s == "rejected") return ToolCallStatus::Denied;
  if (s == "cancelled" || s == "aborted") return ToolCallStatus::Cancelled;
  return ToolCallStatus::Unknown;
}

// What a turn reads of one bubble.
struct Bubble {
  std::optional<std::int64_t> type;
  std::optional<std::string> bubble_id;  // each text only when the member is one
  std::optional<std::string> text;
  std::optional<Timestamp> time;
  std::optional<std::string> model;  // modelInfo.modelName
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  struct Tool {
    std::optional<std::string> id;  // toolCallId
    std::optional<std::string> name;
    ToolCallStatus status = ToolCallStatus::Unknown;
    std::optional<JsonValue> arguments;  // as stored: a text may hold JSON
    std::optional<JsonValue> output;
  };
  std::optional<Tool> tool;  // toolFormerData, when an object
};

std::optional<std::string> string_member(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<JsonValue> stored_content(const JsonValue* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

// A bubble that only the general reader takes.
Bubble bubble_from_value(const JsonValue& b) {
  Bubble out;
  if (const JsonValue* t = member(b, "type")) out.type = json_i64(*t);
  out.bubble_id = string_member(member(b, "bubbleId"));
  out.text = string_member(member(b, "text"));
  out.time = bubble_time(b);
  out.model = string_member(at_path(b, "modelInfo", "modelName"));
  out.input_tokens = token_count(at_path(b, "tokenCount", "inputTokens"));
  out.output_tokens = token_count(at_path(b, "tokenCount", "outputTokens"));
  const JsonValue* tool = member(b, "toolFormerData");
  if (tool != nullptr && tool->is_object()) {
    Bubble::Tool& t = out.tool.emplace();
    t.id = string_member(member(*tool, "toolCallId"));
    t.name = string_member(member(*tool, "name"));
    t.status = chat_tool_status(string_member(member(*tool, "status")));
    const JsonValue* raw = member(*tool, "rawArgs");
    t.arguments = stored_content(raw != nullptr ? raw : member(*tool, "params"));
    t.output = stored_content(member(*tool, "result"));
  }
  return out;
}

namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::optional<std::string> text(std::optional<element> v) {
  if (!v || v->type() != element_type::STRING) return std::nullopt;
  return std::string(v->get_string().value_unsafe());
}

// As json_i64 reads the value: simdjson holds every whole number that fits as INT64.
std::optional<std::int64_t> i64(std::optional<element> v) {
  if (!v || v->type() != element_type::INT64) return std::nullopt;
  return v->get_int64().value_unsafe();
}

std::uint64_t count(std::optional<element> v) {
  if (v && v->type() == element_type::UINT64) return v->get_uint64().value_unsafe();
  if (auto n = i64(v)) return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
  return 0;
}

std::optional<element> at_path(element v, std::string_view a, std::string_view b) {
  auto first = json_lines::member(v, a);
  if (!first) return std::nullopt;
  return json_lines::member(*first, b);
}

std::optional<JsonValue> stored_content(std::optional<element> v) {
  if (!v || v->is_null()) return std::nullopt;
  return json_lines::to_json(*v);
}

Bubble bubble(element b) {
  Bubble out;
  out.type = i64(json_lines::member(b, "type"));
  out.bubble_id = text(json_lines::member(b, "bubbleId"));
  out.text = text(json_lines::member(b, "text"));
  if (auto created = json_lines::member(b, "createdAt")) {
    if (created->type() == element_type::STRING) {
      out.time = base::parse_rfc3339(created->get_string().value_unsafe());
    } else if (auto ms = i64(created)) {
      out.time = Timestamp::from_unix_millis(*ms);
    }
  }
  out.model = text(at_path(b, "modelInfo", "modelName"));
  out.input_tokens = count(at_path(b, "tokenCount", "inputTokens"));
  out.output_tokens = count(at_path(b, "tokenCount", "outputTokens"));
  if (auto tool = json_lines::object_member(b, "toolFormerData")) {
    Bubble::Tool& t = out.tool.emplace();
    t.id = text(json_lines::member(*tool, "toolCallId"));
    t.name = text(json_lines::member(*tool, "name"));
    t.status = chat_tool_status(text(json_lines::member(*tool, "status")));
    auto raw = json_lines::member(*tool, "rawArgs");
    t.arguments = stored_content(raw ? raw : json_lines::member(*tool, "params"));
    t.output = stored_content(json_lines::member(*tool, "result"));
  }
  return out;
}

}  // namespace fast

struct ChatDefaults {
  std::string_view chat_id;
  std::string model;
  std::optional<Timestamp> time;
};

std::optional<CapturedTurn> chat_turn(const ChatDefaults& chat, const Bubble& user,
                                      const std::vector<const Bubble*>& answers, json_lines::DocumentParser& parser) {
  auto id = non_blank_text(user.bubble_id);
  if (!id) return std::nullopt;
  auto prompt = non_blank_text(user.text);
  if (!prompt) return std::nullopt;
  std::optional<Timestamp> start = user.time;
  if (!start) start = chat.time;
  if (!start) return std::nullopt;
  Timestamp end = *start;
  for (const Bubble* a : answers) {
    if (a->time && *a->time > end) end = *a->time;
  }
  const std::string model = non_blank_text(user.model).value_or(chat.model);

  CapturedTurn turn;
  turn.id = *id;
  turn.prompt = *prompt;
  turn.started_at = *start;
  turn.ended_at = end;
  std::string response;
  CodingAgentLlmCall call;
  call.id = std::string(chat.chat_id) + ":" + *id + ":llm";
  call.provider = provider_for_model(model);
  call.model = model;
  call.started_at = *start;
  call.ended_at = end;
  for (const Bubble* a : answers) {
    if (a->text && !base::is_blank(*a->text)) {
      if (!response.empty()) response += "\n\n";
      response += *a->text;
    }
    call.input_tokens = saturating_add(call.input_tokens, a->input_tokens);
    call.output_tokens = saturating_add(call.output_tokens, a->output_tokens);
    if (!a->tool) continue;
    const Bubble::Tool& tool = *a->tool;
    auto tool_id = non_blank_text(tool.id);
    if (!tool_id) continue;
    CodingAgentToolCall tc;
    tc.id = *tool_id;
    tc.name = non_blank_text(tool.name).value_or("unknown");
    tc.kind = "tool";
    tc.status = tool.status;
    if (tool.arguments) tc.arguments = json_or_as_is(*tool.arguments, parser);
    if (tool.output) tc.output = json_or_as_is(*tool.output, parser);
    tc.started_at = tc.ended_at = a->time;
    tc.association = ToolCallAssociation::Turn;
    tc.timestamp_quality = TimestampQuality::Inferred;
    turn.tool_calls.push_back(std::move(tc));
  }
  turn.response = non_blank_text(std::string_view(response));
  turn.llm_calls.push_back(std::move(call));
  return turn;
}

// Trimmed, non-blank texts of a role's "text" blocks in a chunk of transcript lines.
std::string role_texts(const std::vector<JsonValue>& chunk, std::string_view role) {
  std::string out;
  for (const auto& line : chunk) {
    const JsonValue* r = member(line, "role");
    if (r == nullptr || !r->is_string() || r->get_ref<const std::string&>() != role) continue;
    const JsonValue* content = at_path(line, "message", "content");
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& block : *content) {
      const JsonValue* type = member(block, "type");
      if (type == nullptr || *type != "text") continue;
      if (auto t = non_blank_member(member(block, "text"))) {
        if (!out.empty()) out += "\n\n";
        out += *t;
      }
    }
  }
  return out;
}

std::optional<CapturedTurn> transcript_turn(const std::string& session_id, std::size_t number,
                                            const std::vector<JsonValue>& chunk, Timestamp time,
                                            json_lines::DocumentParser& parser) {
  const std::string user_text = role_texts(chunk, "user");
  auto prompt = non_blank_text(std::string_view(user_text));
  if (!prompt) return std::nullopt;
  CapturedTurn turn;
  turn.id = session_id + ":" + std::to_string(number);
  turn.prompt = *prompt;
  turn.started_at = turn.ended_at = time;
  for (const auto& line : chunk) {
    const JsonValue* r = member(line, "role");
    if (r == nullptr || *r != "assistant") continue;
    const JsonValue* content = at_path(line, "message", "content");
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& block : *content) {
      const JsonValue* type = member(block, "type");
      if (type == nullptr || *type != "tool_use") continue;
      CodingAgentToolCall tc;
      tc.id = turn.id + ":tool:" + std::to_string(turn.tool_calls.size());
      tc.name = non_blank_member(member(block, "name")).value_or("unknown");
      tc.kind = "tool";
      if (const JsonValue* input = member(block, "input"); input != nullptr && !input->is_null()) {
        tc.arguments = json_or_as_is(*input, parser);
      }
      tc.status = ToolCallStatus::Unknown;
      tc.association = ToolCallAssociation::Turn;
      tc.timestamp_quality = TimestampQuality::Unknown;
      turn.tool_calls.push_back(std::move(tc));
    }
  }
  const std::string answer = role_texts(chunk, "assistant");
  turn.response = non_blank_text(std::string_view(answer));
  CodingAgentLlmCall call;
  call.id = turn.id + ":llm";
  call.model = "unknown";
  call.provider = provider_for_model("unknown");
  call.started_at = call.ended_at = time;
  turn.llm_calls.push_back(std::move(call));
  return turn;
}

// Those of a chat's header, but its header list.
constexpr std::string_view kChatKeys[] = {"_v", "name", "createdAt", "modelConfig", "subagentInfo"};

// A chat's header ("composerData:{id}"): its members but the header list, and the bubble ids of
// that list in order.
struct ChatHeader {
  JsonValue chat;  // not an object when the stored value is not one
  std::vector<std::string> bubble_ids;
};

// The header as read_cursor_disk_kv reads the value (text or blob holding JSON; anything else is
// no header), without converting its long header list.
std::optional<ChatHeader> read_chat_header(base::SqliteConnection& db, const std::string& key,
                                           json_lines::DocumentParser& parser) {
  auto query = db.query("SELECT value FROM cursorDiskKV WHERE key = ?1");
  query.bind(1, key);
  if (!query.next()) return std::nullopt;
  auto bytes = query.text_or_blob(0);
  if (!bytes) return std::nullopt;
  ChatHeader header;
  if (auto element = parser.fast(*bytes)) {
    header.chat = json_lines::kept_members(*element, kChatKeys);
    auto list = json_lines::member(*element, "fullConversationHeadersOnly");
    if (list && list->type() == simdjson::dom::element_type::ARRAY) {
      const simdjson::dom::array headers = list->get_array().value_unsafe();
      for (simdjson::dom::element h : headers) {
        if (auto bubble_id = json_lines::text_member(h, "bubbleId")) header.bubble_ids.emplace_back(*bubble_id);
      }
    }
    return header;
  }
  try {
    header.chat = base::parse_json(*bytes);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (const JsonValue* list = member(header.chat, "fullConversationHeadersOnly"); list && list->is_array()) {
    for (const auto& h : *list) {
      const JsonValue* bubble_id = member(h, "bubbleId");
      if (bubble_id != nullptr && bubble_id->is_string()) header.bubble_ids.push_back(bubble_id->get<std::string>());
    }
  }
  return header;
}

}  // namespace

CapturedSession load_cursor_chat(std::string_view chat_id, base::SqliteConnection& db) {
  const std::string id(chat_id);
  json_lines::DocumentParser parser;
  auto header = read_chat_header(db, "composerData:" + id, parser);
  if (!header) throw base::Error("Cursor chat " + id + " is gone");
  const JsonValue& chat = header->chat;
  const JsonValue* version = member(chat, "_v");
  std::uint64_t v = 0;
  if (version != nullptr && version->is_number_unsigned()) v = version->get<std::uint64_t>();
  if (version != nullptr && version->is_number_integer() && !version->is_number_unsigned()) {
    v = std::max<std::int64_t>(0, version->get<std::int64_t>());
  }
  if (v < 1 || v > 18) {
    throw base::Error("Cursor chat " + id + " has an unknown layout (version " + std::to_string(v) + ")");
  }

  // Every bubble of the chat in one range query: the keys that start with "bubbleId:{id}:". Only
  // the bubbles the header list names are read.
  const std::unordered_set<std::string_view> named(header->bubble_ids.begin(), header->bubble_ids.end());
  std::unordered_map<std::string, Bubble> bubbles;
  bubbles.reserve(named.size());
  {
    auto q = db.query("SELECT key, value FROM cursorDiskKV WHERE key >= ?1 AND key < ?2");
    q.bind(1, "bubbleId:" + id + ":").bind(2, "bubbleId:" + id + ";");
    while (q.next()) {
      if (q.type(0) != base::SqliteType::kText) throw base::Error("a bubble key is not text");
      const std::string_view key = q.bytes(0);
      const std::string_view bubble_id = key.substr(key.rfind(':') + 1);
      if (!named.contains(bubble_id)) continue;
      auto value = q.text_or_blob(1);
      if (!value) continue;
      Bubble bubble;
      if (auto element = parser.fast(*value)) {
        bubble = fast::bubble(*element);
      } else {
        try {
          bubble = bubble_from_value(base::parse_json(*value));
        } catch (const base::Error&) {
          continue;
        }
      }
      bubbles[std::string(bubble_id)] = std::move(bubble);
    }
  }

  std::vector<const Bubble*> ordered;
  ordered.reserve(header->bubble_ids.size());
  for (const std::string& bubble_id : header->bubble_ids) {
    auto it = bubbles.find(bubble_id);
    if (it != bubbles.end()) ordered.push_back(&it->second);
  }

  ChatDefaults defaults{chat_id, non_blank_member(at_path(chat, "modelConfig", "modelName")).value_or("unknown"),
                        millis_time(member(chat, "createdAt"))};
  CapturedSession session;
  session.session_id = id;
  session.title = non_blank_member(member(chat, "name"));
  session.parent = cursor_composer_parent(id, chat);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (ordered[i]->type != 1) continue;
    std::vector<const Bubble*> answers;
    std::size_t j = i + 1;
    for (; j < ordered.size(); ++j) {
      const auto type = ordered[j]->type;
      if (type == 1) break;
      if (type == 2) answers.push_back(ordered[j]);
    }
    if (auto turn = chat_turn(defaults, *ordered[i], answers, parser)) session.turns.push_back(std::move(*turn));
    i = j - 1;
  }
  return session;
}

CapturedSession load_cursor_agent_transcript(const CursorTranscriptFile& file) {
  const AgentText read = read_agent_text(file.path);
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(file.path, ec);
  if (ec) throw base::Error::os(ec.value()).wrap("failed to read the time of " + file.path.string());
  return parse_cursor_agent_transcript(file, read.text, base::from_file_time(written));
}

CapturedSession parse_cursor_agent_transcript(const CursorTranscriptFile& file, std::string_view text, Timestamp time) {
  CapturedSession session;
  session.session_id = file.session_id;
  if (file.parent_id) session.parent = build_session_parent(file.session_id, *file.parent_id, std::nullopt, std::nullopt);

  json_lines::DocumentParser parser;
  std::vector<JsonValue> chunk;
  std::size_t number = 0;
  auto close_chunk = [&] {
    if (auto turn = transcript_turn(file.session_id, number, chunk, time, parser)) session.turns.push_back(std::move(*turn));
    chunk.clear();
    ++number;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    JsonValue value;
    try {
      value = parser.parse(line);
    } catch (const base::Error&) {
      continue;  // not JSON: neither ends a turn nor counts
    }
    const JsonValue* type = member(value, "type");
    if (type != nullptr && *type == "turn_ended") {
      close_chunk();
    } else {
      chunk.push_back(std::move(value));
    }
  }
  close_chunk();
  return session;
}

}  // namespace torvel::coding_agents::agents::cursor
