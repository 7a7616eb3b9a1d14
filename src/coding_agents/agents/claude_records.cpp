/*
 * Reads one line of a Claude Code transcript into an `Entry` and derives from such entries the
 * prompt, response, ids, turn end and tool calls. `LineReader::read` parses the JSON, looks for a
 * title leniently, then converts the object strictly: a `BadLine` thrown at any depth of the
 * conversion rejects the line and comes out as false. Content blocks are the exception, as a
 * malformed block loses its fields or is dropped while the line survives. The functions after the
 * reader keep no state and work on an `Entry` or a block alone; only the parser is kept from line
 * to line.
 */
#include "coding_agents/agents/claude_records.hpp"

#include <simdjson.h>

#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "coding_agents/json_lines.hpp"

namespace torvel::coding_agents::agents::claude {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Thrown inside a line's conversion when the line is not of the `Entry` form.
struct BadLine {};

// The view points into the parsed document, so callers that keep the text copy it. The type check
// comes first because `value_unsafe` does not check for an error.
std::string_view as_text(element v) {
  if (v.type() != element_type::STRING) throw BadLine{};
  return std::string_view(v.get_string().value_unsafe());
}

// JSON null counts the same as a missing key; any other value that is not text rejects the line.
std::optional<std::string> optional_text(element v) {
  if (v.is_null()) return std::nullopt;
  return std::string(as_text(v));
}

// simdjson gives integers that fit a signed 64-bit number as INT64 and uses UINT64 only above that
// range, so an ordinary count such as 5 takes the INT64 branch. Negative numbers, fractions (even
// 5.0), null and text reject the line.
std::uint64_t as_count(element v) {
  switch (v.type()) {
    case element_type::UINT64:
      return v.get_uint64().value_unsafe();
    case element_type::INT64: {
      std::int64_t n = v.get_int64().value_unsafe();
      if (n < 0) throw BadLine{};
      return static_cast<std::uint64_t>(n);
    }
    default:
      throw BadLine{};
  }
}

std::optional<std::uint64_t> optional_count(element v) {
  if (v.is_null()) return std::nullopt;
  return as_count(v);
}

// Marks a listed key as seen; a second sighting makes the line unreadable.
void once(std::uint32_t& seen, std::uint32_t bit) {
  // The mask holds one bit per listed key: after bits 1 and 2 it is 3, and a second bit 2 gives 3
  // & 2 != 0 and throws. Each bit must therefore be a distinct power of two within one reader.
  if (seen & bit) throw BadLine{};
  seen |= bit;
}

CacheCreation read_cache_creation(element v) {
  if (v.type() != element_type::OBJECT) throw BadLine{};
  CacheCreation out;
  std::uint32_t seen = 0;
  for (auto field : object(v)) {
    if (field.key == "ephemeral_5m_input_tokens") {
      once(seen, 1);
      out.ephemeral_5m_input_tokens = optional_count(field.value);
    } else if (field.key == "ephemeral_1h_input_tokens") {
      once(seen, 2);
      out.ephemeral_1h_input_tokens = optional_count(field.value);
    }
  }
  return out;
}

// The four token counts must be numbers when present: a null there throws and rejects the whole
// line, not just the usage. The remaining listed keys accept null as absent, and unlisted keys are
// ignored.
Usage read_usage(element v) {
  if (v.type() != element_type::OBJECT) throw BadLine{};
  Usage out;
  std::uint32_t seen = 0;
  for (auto field : object(v)) {
    std::string_view k = field.key;
    if (k == "input_tokens") {
      once(seen, 1);
      out.input_tokens = as_count(field.value);
    } else if (k == "output_tokens") {
      once(seen, 2);
      out.output_tokens = as_count(field.value);
    } else if (k == "cache_creation_input_tokens") {
      once(seen, 4);
      out.cache_creation_input_tokens = as_count(field.value);
    } else if (k == "cache_read_input_tokens") {
      once(seen, 8);
      out.cache_read_input_tokens = as_count(field.value);
    } else if (k == "cache_creation") {
      once(seen, 16);
      if (!field.value.is_null()) out.cache_creation = read_cache_creation(field.value);
    } else if (k == "speed") {
      once(seen, 32);
      out.speed = optional_text(field.value);
    } else if (k == "service_tier") {
      once(seen, 64);
      out.service_tier = optional_text(field.value);
    } else if (k == "inference_geo") {
      once(seen, 128);
      out.inference_geo = optional_text(field.value);
    }
  }
  return out;
}

// Wrong types do not throw `BadLine` here, unlike in the readers above: a field that is not of the
// expected type stays empty.
ContentBlock read_block(object obj) {
  // Keys count by their last occurrence; the kind is known only after the whole object.
  std::optional<element> type, text, id, name, input, tool_use_id, content, is_error;
  for (auto field : obj) {
    std::string_view k = field.key;
    if (k == "type") type = field.value;
    else if (k == "text") text = field.value;
    else if (k == "id") id = field.value;
    else if (k == "name") name = field.value;
    else if (k == "input") input = field.value;
    else if (k == "tool_use_id") tool_use_id = field.value;
    else if (k == "content") content = field.value;
    else if (k == "is_error") is_error = field.value;
  }
  ContentBlock b;
  if (!type || type->type() != element_type::STRING) return b;
  std::string_view t = type->get_string().value_unsafe();
  auto str = [](const std::optional<element>& e) -> std::optional<std::string> {
    if (!e || e->type() != element_type::STRING) return std::nullopt;
    return std::string(e->get_string().value_unsafe());
  };
  if (t == "text") {
    b.kind = BlockKind::Text;
    b.text = str(text);
  } else if (t == "tool_use") {
    b.kind = BlockKind::ToolUse;
    b.id = str(id);
    b.name = str(name);
    // Input and content are converted to owned JSON values of whatever type they have, since the
    // parsed elements belong to the parser.
    if (input) b.input = json_lines::to_json(*input);
  } else if (t == "tool_result") {
    b.kind = BlockKind::ToolResult;
    b.tool_use_id = str(tool_use_id);
    if (content) b.content = json_lines::to_json(*content);
    if (is_error && is_error->type() == element_type::BOOL) b.is_error = is_error->get_bool().value_unsafe();
  }
  return b;
}

// A plain string and an array of blocks are both valid content. A number, boolean or object
// becomes `Other`, from which no prompt or response text is taken, but the line itself is still
// accepted.
MessageContent read_content(element v) {
  MessageContent out;
  switch (v.type()) {
    case element_type::STRING:
      out.kind = MessageContent::Kind::Text;
      out.text = std::string(v.get_string().value_unsafe());
      break;
    case element_type::ARRAY: {
      out.kind = MessageContent::Kind::Array;
      simdjson::dom::array items = v.get_array().value_unsafe();
      for (element item : items) {
        if (item.type() != element_type::OBJECT) continue;
        ContentBlock b = read_block(item.get_object().value_unsafe());
        // Blocks of unhandled types are dropped here, so `blocks` may be shorter than the array
        // and even empty while the kind stays `Array`.
        if (b.kind != BlockKind::Other) out.blocks.push_back(std::move(b));
      }
      break;
    }
    case element_type::NULL_VALUE:
      break;  // absent
    default:
      out.kind = MessageContent::Kind::Other;
      break;
  }
  return out;
}

Message read_message(element v) {
  if (v.type() != element_type::OBJECT) throw BadLine{};
  Message out;
  std::uint32_t seen = 0;
  for (auto field : object(v)) {
    std::string_view k = field.key;
    if (k == "id") {
      once(seen, 1);
      out.id = optional_text(field.value);
    } else if (k == "model") {
      once(seen, 2);
      out.model = optional_text(field.value);
    } else if (k == "stop_reason") {
      once(seen, 4);
      out.stop_reason = optional_text(field.value);
    } else if (k == "content") {
      once(seen, 8);
      out.content = read_content(field.value);
    } else if (k == "usage") {
      once(seen, 16);
      if (!field.value.is_null()) out.usage = read_usage(field.value);
    } else if (k == "provider") {
      once(seen, 32);
      out.provider = optional_text(field.value);
    }
  }
  return out;
}

void read_entry(object obj, Entry& e) {
  // The caller supplies the entry, so without this reset a key missing from this line would keep
  // its value from an earlier one.
  e = Entry{};
  std::uint32_t seen = 0;
  bool has_type = false;
  for (auto field : obj) {
    std::string_view k = field.key;
    element v = field.value;
    if (k == "type") {
      once(seen, 1);
      e.type = std::string(as_text(v));
      has_type = true;
    } else if (k == "uuid") {
      once(seen, 2);
      e.uuid = optional_text(v);
    } else if (k == "parentUuid") {
      once(seen, 4);
      e.parent_uuid = optional_text(v);
    } else if (k == "leafUuid") {
      once(seen, 8);
      e.leaf_uuid = optional_text(v);
    } else if (k == "isSidechain") {
      once(seen, 16);
      // Unlike the optional texts, a null is refused here: the key must hold a boolean or be left
      // out.
      if (v.type() != element_type::BOOL) throw BadLine{};
      e.is_sidechain = v.get_bool().value_unsafe();
    } else if (k == "sessionId") {
      once(seen, 32);
      e.session_id = optional_text(v);
    } else if (k == "timestamp") {
      once(seen, 64);
      if (!v.is_null()) {
        auto ts = base::parse_rfc3339(as_text(v));
        // A timestamp that cannot be parsed rejects the line instead of leaving the time empty.
        if (!ts) throw BadLine{};
        e.timestamp = *ts;
      }
    } else if (k == "requestId") {
      once(seen, 128);
      e.request_id = optional_text(v);
    } else if (k == "message") {
      once(seen, 256);
      if (!v.is_null()) e.message = read_message(v);
    } else if (k == "lastPrompt") {
      once(seen, 512);
      e.last_prompt = optional_text(v);
    }
  }
  // `type` is the one required key; checked after the walk because keys may come in any order.
  if (!has_type) throw BadLine{};
}

// The lenient reading of title lines: any object, keys by their last occurrence.
void read_title(object obj, const std::string& session, std::optional<TitleLine>& title) {
  std::optional<element> sid, type, custom, ai;
  for (auto field : obj) {
    std::string_view k = field.key;
    if (k == "sessionId") sid = field.value;
    else if (k == "type") type = field.value;
    else if (k == "customTitle") custom = field.value;
    else if (k == "aiTitle") ai = field.value;
  }
  if (!sid || !type || sid->type() != element_type::STRING || type->type() != element_type::STRING) return;
  // Title lines of another session are passed over. On every early return `title` keeps what it
  // held, so the caller must clear it between lines.
  if (std::string_view(sid->get_string().value_unsafe()) != session) return;
  std::string_view t = type->get_string().value_unsafe();
  if (t == "custom-title" && custom && custom->type() == element_type::STRING) {
    title = TitleLine{TitleLine::Kind::Custom, std::string(custom->get_string().value_unsafe())};
  } else if (t == "ai-title" && ai && ai->type() == element_type::STRING) {
    title = TitleLine{TitleLine::Kind::Ai, std::string(ai->get_string().value_unsafe())};
  }
}

// Blank blocks add neither text nor a separator: "a", " ", "b" gives "a\nb". The kept blocks are
// not trimmed.
std::string join_text_blocks(const MessageContent& content) {
  std::string out;
  bool first = true;
  for (const ContentBlock& b : content.blocks) {
    if (b.kind != BlockKind::Text || !b.text || base::is_blank(*b.text)) continue;
    if (!first) out += '\n';
    out += *b.text;
    first = false;
  }
  return out;
}

bool has_text_block(const MessageContent& content) {
  for (const ContentBlock& b : content.blocks) {
    if (b.kind == BlockKind::Text && b.text && !base::is_blank(*b.text)) return true;
  }
  return false;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

struct LineReader::Impl {
  json_lines::Parser parser;
};

LineReader::LineReader() : impl_(new Impl) {}
// Defined here because `Impl` must be a complete type when it is deleted.
LineReader::~LineReader() { delete impl_; }

bool LineReader::read(std::string_view line, Entry& entry, const std::string* title_session,
                      std::optional<TitleLine>* title, std::size_t readable_after) {
  auto doc = impl_->parser.parse(line, readable_after);
  if (!doc || doc->type() != element_type::OBJECT) return false;
  object obj = doc->get_object().value_unsafe();
  // Runs before the strict conversion, so a line can yield a title even when `read` returns false
  // for it. On false the entry may be partly filled and must not be used.
  if (title_session && title) read_title(obj, *title_session, *title);
  try {
    read_entry(obj, entry);
    return true;
  } catch (const BadLine&) {
    return false;
  }
}

std::optional<std::string> trimmed_text(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A "last-prompt" line gives its text merely trimmed; the fork marker and command checks below
// apply only to "user" lines.
std::optional<std::string> claude_prompt_text(const Entry& entry) {
  if (entry.type == "last-prompt") {
    if (!entry.last_prompt) return std::nullopt;
    return trimmed_text(*entry.last_prompt);
  }
  if (entry.type != "user" || !entry.message) return std::nullopt;
  const MessageContent& content = entry.message->content;
  std::string raw;
  if (content.kind == MessageContent::Kind::Text) {
    raw = content.text;
  } else if (content.kind == MessageContent::Kind::Array) {
    // A user line holding only tool results has no text block and so is no prompt.
    if (!has_text_block(content)) return std::nullopt;
    raw = join_text_blocks(content);
  } else {
    return std::nullopt;
  }
  static constexpr std::string_view kFork = "</fork-boilerplate>";
  std::string_view rest = raw;
  // Everything up to and including the first marker is dropped: "x</fork-boilerplate> do y" leaves
  // "do y". The prefix checks come after this, so they see the text behind the marker.
  if (auto at = rest.find(kFork); at != std::string_view::npos) rest.remove_prefix(at + kFork.size());
  std::string_view t = base::trim(rest);
  if (t.empty() || starts_with(t, "<command-") || starts_with(t, "<local-command-")) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> claude_response_text(const Entry& entry) {
  if (!entry.message) return std::nullopt;
  const MessageContent& content = entry.message->content;
  if (content.kind == MessageContent::Kind::Text) return trimmed_text(content.text);
  if (content.kind == MessageContent::Kind::Array) {
    // Without this check an array of tool calls alone would give an engaged but empty response, as
    // the joined text is returned untrimmed and untested.
    if (!has_text_block(content)) return std::nullopt;
    return join_text_blocks(content);
  }
  return std::nullopt;
}

// The last fallback, such as "unknown-session:record:7", depends on the line's position, so the id
// is stable only if lines are counted the same way on every reading.
std::string claude_turn_id(const Entry& entry, std::size_t line_index) {
  if (entry.uuid) return *entry.uuid;
  if (entry.leaf_uuid) return *entry.leaf_uuid;
  return (entry.session_id ? *entry.session_id : std::string("unknown-session")) + ":record:" +
         std::to_string(line_index);
}

// The id is a pure function of the entry: lines with the same request and message ids get the same
// v5 UUID and so name the same model call.
std::optional<std::string> claude_llm_call_id(const Entry& entry) {
  if (!entry.message) return std::nullopt;
  const auto& mid = entry.message->id;
  if (entry.request_id && mid) {
    std::string name = *entry.request_id;
    // The NUL keeps the pairs ("ab", "c") and ("a", "bc") apart. It is appended as a character
    // because the string literal "\0" would append nothing.
    name += '\0';
    name += *mid;
    return "provider:" + base::Uuid::v5(base::kUuidNamespaceOid, name).to_string();
  }
  if (mid) return "message:" + *mid;
  if (entry.uuid) return *entry.uuid;
  return std::nullopt;
}

// The entry's type is not checked, so the caller must pass assistant entries only. Sidechain
// entries do not end a turn.
bool assistant_entry_ends_turn(const Entry& entry) {
  if (entry.is_sidechain || !entry.message) return false;
  const Message& m = *entry.message;
  // Without a stop reason the content decides: a tool call means the turn goes on, anything else
  // ends it.
  if (!m.stop_reason) {
    if (m.content.kind == MessageContent::Kind::Array) {
      for (const ContentBlock& b : m.content.blocks) {
        if (b.kind == BlockKind::ToolUse) return false;
      }
    }
    return true;
  }
  // Any other reason, including an unknown one, ends the turn.
  return *m.stop_reason != "tool_use" && *m.stop_reason != "pause_turn";
}

std::optional<CodingAgentToolCall> tool_use_block_to_call(const ContentBlock& block,
                                                          const std::optional<std::string>& call_id,
                                                          const std::optional<Timestamp>& timestamp) {
  if (block.kind != BlockKind::ToolUse || !block.id) return std::nullopt;
  CodingAgentToolCall call;
  call.id = *block.id;
  call.name = block.name ? *block.name : std::string("unknown");
  call.kind = "tool";
  call.model_call_id = call_id;
  // The block only asks for the tool; the outcome stands in a separate tool result block.
  call.status = ToolCallStatus::Running;
  call.arguments = block.input;
  call.started_at = timestamp;
  // Set even when `call_id` is empty; `settle_claude_tool_associations` later turns an exact
  // association that names no model call of its turn into a turn association.
  call.association = ToolCallAssociation::Exact;
  call.timestamp_quality = TimestampQuality::Inferred;
  return call;
}

// Copies only the four fields the other overload reads, which spares the text, name and input. The
// `std::move` is essential: passing `copy` as an lvalue would select this overload again and
// recurse without end.
std::optional<ToolResult> read_tool_result_block(const ContentBlock& block) {
  ContentBlock copy;
  copy.kind = block.kind;
  copy.tool_use_id = block.tool_use_id;
  copy.is_error = block.is_error;
  copy.content = block.content;
  return read_tool_result_block(std::move(copy));
}

std::optional<ToolResult> read_tool_result_block(ContentBlock&& block) {
  if (block.kind != BlockKind::ToolResult || !block.tool_use_id) return std::nullopt;
  ToolResult r;
  r.tool_use_id = std::move(*block.tool_use_id);
  r.is_error = block.is_error.value_or(false);
  // The error text is taken before the content is moved into `output` below. String content is
  // used unquoted, other JSON in compact form, and missing content gives "tool failed".
  if (r.is_error) {
    if (!block.content) r.error = "tool failed";
    else if (block.content->is_string()) r.error = block.content->get<std::string>();
    else r.error = base::to_compact_json(*block.content);
  }
  r.output = std::move(block.content);
  return r;
}

}  // namespace torvel::coding_agents::agents::claude
