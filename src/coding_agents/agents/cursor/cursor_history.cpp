#include "coding_agents/agents/cursor/cursor_history.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/agents/cursor/cursor_bubbles.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/capture/capture_helpers.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::cursor {
namespace {

std::optional<std::string> non_blank_member(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return non_blank_text(std::string_view(v->get_ref<const std::string&>()));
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

// A tool's content as the turn keeps it: moved out of the bubble when no other turn can name it.
JsonValue content_value(StoredContent& content, bool once) {
  return once ? std::move(*content.value) : *content.value;
}

struct ChatDefaults {
  std::string_view chat_id;
  std::string model;
  std::optional<Timestamp> time;
  // The provider of the model last seen: a chat mostly keeps one model.
  std::string last_model;
  std::string last_provider;

  const std::string& provider_of(const std::string& model_name) {
    if (last_provider.empty() || model_name != last_model) {
      last_provider = provider_for_model(model_name);
      last_model = model_name;
    }
    return last_provider;
  }
};

// non_blank_text of a bubble's text: the JSON parsers that read the bubble have checked it as
// UTF-8 already, so it is only trimmed.
std::optional<std::string> non_blank_view(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // Mostly a text that starts and ends with a printable ASCII character: nothing to trim.
  const auto printable = [](char c) { return c > ' ' && c < '\x7f'; };
  if (!text->empty() && printable(text->front()) && printable(text->back())) return std::string(*text);
  const std::string_view trimmed = base::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<CapturedTurn> chat_turn(ChatDefaults& chat, const Bubble& user,
                                      const std::vector<NamedBubbles::Listed>& answers) {
  auto id = non_blank_view(user.bubble_id);
  if (!id) return std::nullopt;
  auto prompt = non_blank_view(user.text);
  if (!prompt) return std::nullopt;
  std::optional<Timestamp> start = user.time;
  if (!start) start = chat.time;
  if (!start) return std::nullopt;
  Timestamp end = *start;
  for (const auto [a, once] : answers) {
    if (a->time && *a->time > end) end = *a->time;
  }
  std::string model = non_blank_view(user.model).value_or(chat.model);

  CapturedTurn turn;
  turn.started_at = *start;
  turn.ended_at = end;
  std::string response;
  CodingAgentLlmCall call;
  call.id.reserve(chat.chat_id.size() + id->size() + 5);
  call.id.append(chat.chat_id).append(":").append(*id).append(":llm");
  call.provider = chat.provider_of(model);
  call.model = std::move(model);
  call.started_at = *start;
  call.ended_at = end;
  for (const auto [a, once] : answers) {
    if (a->text && !base::is_blank(*a->text)) {
      if (!response.empty()) response += "\n\n";
      response += *a->text;
    }
    call.input_tokens = saturating_add(call.input_tokens, a->input_tokens);
    call.output_tokens = saturating_add(call.output_tokens, a->output_tokens);
    if (!a->tool) continue;
    Bubble::Tool& tool = *a->tool;
    auto tool_id = non_blank_view(tool.id);
    if (!tool_id) continue;
    CodingAgentToolCall& tc = turn.tool_calls.emplace_back();
    tc.id = std::move(*tool_id);
    tc.name = non_blank_view(tool.name).value_or("unknown");
    tc.kind = "tool";
    tc.status = tool.status;
    if (tool.arguments.present()) tc.arguments = content_value(tool.arguments, once);
    if (tool.output.present()) tc.output = content_value(tool.output, once);
    tc.started_at = tc.ended_at = a->time;
    tc.association = ToolCallAssociation::Turn;
    tc.timestamp_quality = TimestampQuality::Inferred;
  }
  turn.id = std::move(*id);
  turn.prompt = std::move(*prompt);
  turn.response = non_blank_view(response);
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
// that list in order. The ids point into `chat`, or into the document of the parser that read
// the header, which must outlive them.
struct ChatHeader {
  JsonValue chat;  // not an object when the stored value is not one
  std::vector<std::string_view> bubble_ids;
};

// The header's stored value as read_cursor_disk_kv takes it: text or blob; nothing without a row.
std::optional<std::string> chat_header_value(base::SqliteConnection& db, const std::string& key) {
  auto query = db.query("SELECT value FROM cursorDiskKV WHERE key = ?1");
  query.bind(1, key);
  if (!query.next()) return std::nullopt;
  auto bytes = query.text_or_blob(0);
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

// The header as read_cursor_disk_kv reads the value (nothing when it is not JSON), without
// converting its long header list. `parser` keeps the document.
std::optional<ChatHeader> parse_chat_header(std::string_view bytes, json_lines::DocumentParser& parser) {
  ChatHeader header;
  if (auto element = parser.fast(bytes)) {
    header.chat = json_lines::kept_members(*element, kChatKeys);
    auto list = json_lines::member(*element, "fullConversationHeadersOnly");
    if (list && list->type() == simdjson::dom::element_type::ARRAY) {
      const simdjson::dom::array headers = list->get_array().value_unsafe();
      header.bubble_ids.reserve(headers.size());
      for (simdjson::dom::element h : headers) {
        if (auto bubble_id = json_lines::text_member(h, "bubbleId")) header.bubble_ids.push_back(*bubble_id);
      }
    }
    return header;
  }
  try {
    header.chat = base::parse_json(bytes);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (const JsonValue* list = member(header.chat, "fullConversationHeadersOnly"); list && list->is_array()) {
    for (const auto& h : *list) {
      const JsonValue* bubble_id = member(h, "bubbleId");
      if (bubble_id != nullptr && bubble_id->is_string()) header.bubble_ids.push_back(bubble_id->get_ref<const std::string&>());
    }
  }
  return header;
}

// The chat's header, or why the chat cannot be loaded.
const ChatHeader& checked_header(const std::string& id, const std::optional<ChatHeader>& header) {
  if (!header) throw base::Error("Cursor chat " + id + " is gone");
  const JsonValue* version = member(header->chat, "_v");
  std::uint64_t v = 0;
  if (version != nullptr && version->is_number_unsigned()) v = version->get<std::uint64_t>();
  if (version != nullptr && version->is_number_integer() && !version->is_number_unsigned()) {
    v = std::max<std::int64_t>(0, version->get<std::int64_t>());
  }
  if (v < 1 || v > 18) {
    throw base::Error("Cursor chat " + id + " has an unknown layout (version " + std::to_string(v) + ")");
  }
  return *header;
}

}  // namespace

CapturedSession load_cursor_chat(std::string_view chat_id, base::SqliteConnection& db) {
  BubbleReading reading;
  return load_cursor_chat(chat_id, db, reading);
}

CapturedSession load_cursor_chat(std::string_view chat_id, base::SqliteConnection& db, BubbleReading& reading) {
  const std::string id(chat_id);
  const std::optional<std::string> header_value = chat_header_value(db, "composerData:" + id);
  if (!header_value) throw base::Error("Cursor chat " + id + " is gone");
  json_lines::DocumentParser header_parser;
  std::optional<ChatHeader> header;
  std::exception_ptr header_failure;
  auto parse_header = [&] {
    try {
      header = parse_chat_header(*header_value, header_parser);
    } catch (...) {
      header_failure = std::current_exception();
    }
  };
  // Every bubble of the chat in one range query: the keys that start with "bubbleId:{id}:". Only
  // the bubbles the header list names are read: here, one row after another, or, for a long
  // chat, by a few threads while this one fetches the rows and another reads the header.
  std::optional<NamedBubbles> bubbles;
  std::optional<BubbleReaders> readers;
  TextStore texts;
  json_lines::DocumentParser parser;
  const std::string from = "bubbleId:" + id + ":", to = "bubbleId:" + id + ";";
  auto id_of = [](std::string_view key) { return key.substr(key.rfind(':') + 1); };
  reading.threads_used = 1;
  if (reading.threads < 2 || header_value->size() < reading.parallel_from) {
    parse_header();
    if (header_failure) std::rethrow_exception(header_failure);
    bubbles.emplace(checked_header(id, header).bubble_ids);
    auto q = db.query("SELECT key, value FROM cursorDiskKV WHERE key >= ?1 AND key < ?2");
    q.bind(1, from).bind(2, to);
    while (q.next()) {
      if (q.type(0) != base::SqliteType::kText) throw base::Error("a bubble key is not text");
      std::optional<Bubble>* slot = bubbles->find(id_of(q.bytes(0)));
      if (slot == nullptr) continue;
      auto value = q.text_or_blob(1);
      if (!value) continue;
      if (auto bubble = read_bubble(*value, parser, texts)) *slot = std::move(*bubble);
    }
  } else {
    readers.emplace(reading.threads, reading.chunk_rows);
    std::exception_ptr fetch_failure;
    {
      std::jthread header_thread;
      try {
        header_thread = std::jthread(parse_header);
      } catch (const std::system_error&) {
        parse_header();
      }
      try {
        auto q = db.query("SELECT key, value FROM cursorDiskKV WHERE key >= ?1 AND key < ?2");
        q.bind(1, from).bind(2, to);
        while (q.next()) {
          if (q.type(0) != base::SqliteType::kText) throw base::Error("a bubble key is not text");
          auto value = q.text_or_blob(1);
          if (value) readers->add(id_of(q.bytes(0)), *value);
        }
      } catch (...) {
        fetch_failure = std::current_exception();
      }
    }
    // As when read one after another: the header's faults first, then those of the rows read
    // (all before a row that failed to be fetched), then the fetch's.
    if (header_failure) std::rethrow_exception(header_failure);
    bubbles.emplace(checked_header(id, header).bubble_ids);
    readers->finish([&](std::string_view bubble_id) { return bubbles->find(bubble_id); });
    if (fetch_failure) std::rethrow_exception(fetch_failure);
    reading.threads_used = readers->threads_used();
  }
  const JsonValue& chat = header->chat;
  const std::vector<NamedBubbles::Listed> ordered = bubbles->listed();

  ChatDefaults defaults;
  defaults.chat_id = chat_id;
  defaults.model = non_blank_member(at_path(chat, "modelConfig", "modelName")).value_or("unknown");
  defaults.time = millis_time(member(chat, "createdAt"));
  CapturedSession session;
  session.session_id = id;
  session.title = non_blank_member(member(chat, "name"));
  session.parent = cursor_composer_parent(id, chat);

  // One turn per user bubble, with the answers up to the next one. Turns share no bubble but
  // those the list names twice, which they only copy: a long chat's turns are made in parts on
  // the readers' threads.
  std::vector<std::size_t> users;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (ordered[i].bubble->type == 1) users.push_back(i);
  }
  auto make_turns = [&](std::size_t first, std::size_t last, ChatDefaults& chat_defaults,
                        std::vector<CapturedTurn>& out) {
    std::vector<NamedBubbles::Listed> answers;
    for (std::size_t u = first; u < last; ++u) {
      answers.clear();
      const std::size_t end = u + 1 < users.size() ? users[u + 1] : ordered.size();
      for (std::size_t j = users[u] + 1; j < end; ++j) {
        if (ordered[j].bubble->type == 2) answers.push_back(ordered[j]);
      }
      if (auto turn = chat_turn(chat_defaults, *ordered[users[u]].bubble, answers)) out.push_back(std::move(*turn));
    }
  };
  const std::size_t parts =
      readers ? std::min(users.size() / std::max<std::size_t>(reading.turns_per_part, 1), readers->threads_used() * 4) : 0;
  if (parts < 2) {
    session.turns.reserve(users.size());
    make_turns(0, users.size(), defaults, session.turns);
    return session;
  }
  std::vector<std::vector<CapturedTurn>> made(parts);
  readers->for_each(parts, [&](std::size_t part) {
    ChatDefaults part_defaults = defaults;
    made[part].reserve(users.size() / parts + 1);
    make_turns(users.size() * part / parts, users.size() * (part + 1) / parts, part_defaults, made[part]);
  });
  session.turns.reserve(users.size());
  for (auto& turns : made) std::move(turns.begin(), turns.end(), std::back_inserter(session.turns));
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
    std::string_view line = base::next_line(text, pos);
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
