/*
 * Reads one transcript line into an `Entry` and derives from entries the prompt and response
 * texts, the ids, the end of a turn, and tool calls with their results. `LineReader::read` parses
 * the line, looks for a title, fills the entry and only then converts the tool inputs that had to
 * wait for the whole line. The same entry is meant to be passed again and again: its strings and
 * blocks are reused, so each reader must set or clear every field. Fields of the entry, message
 * and usage are strict, and a wrong type or a repeated key there throws `BadLine`, which `read`
 * turns into false; content blocks and titles are lenient and pass over what does not fit.
 */
#include "coding_agents/agents/claude/claude_records.hpp"

#include <simdjson.h>

#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "coding_agents/agents/json_lines.hpp"

namespace torvel::coding_agents::agents::claude {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Thrown inside a line's conversion when the line is not of the `Entry` form.
struct BadLine {};

// The view points into the parser's own memory and lasts only until the next line is parsed, so
// callers copy what they keep.
std::string_view as_text(element v) {
  if (v.type() != element_type::STRING) throw BadLine{};
  return std::string_view(v.get_string().value_unsafe());
}

// Readings go into the slots of the entry read before, keeping the memory of its texts: most
// lines carry the same keys as the line before them.
void set_text(std::string& slot, std::string_view text) { slot.assign(text.data(), text.size()); }
void set_text(std::optional<std::string>& slot, std::string_view text) {
  if (slot) slot->assign(text.data(), text.size());
  else slot.emplace(text);
}
// A JSON null means the same as a missing key; any other value that is not a string makes the line
// unreadable.
void set_optional_text(std::optional<std::string>& slot, element v) {
  if (v.is_null()) slot.reset();
  else set_text(slot, as_text(v));
}
// The value may still hold the reading of an earlier line. It is not cleared here, so whoever
// fills it must set or reset each field.
template <typename T>
T& fresh_slot(std::optional<T>& slot) {
  if (!slot) slot.emplace();
  return *slot;
}

// simdjson gives an integer that fits a signed 64-bit number as INT64 and only larger ones as
// UINT64, so 5 takes the signed branch and 2^63 the unsigned one. Negative numbers, fractions and
// null are refused.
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
  if (seen & bit) throw BadLine{};
  seen |= bit;
}

// Either count may be null or missing and then stays unset; other keys are ignored.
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

void read_usage(element v, Usage& out) {
  if (v.type() != element_type::OBJECT) throw BadLine{};
  // Counts left out of the object are 0, not those of the line before. A count given as null is
  // refused by `as_count`, whereas null for `cache_creation` just leaves it unset.
  out.input_tokens = out.output_tokens = out.cache_creation_input_tokens = out.cache_read_input_tokens = 0;
  out.cache_creation.reset();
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
      set_optional_text(out.speed, field.value);
    } else if (k == "service_tier") {
      once(seen, 64);
      set_optional_text(out.service_tier, field.value);
    } else if (k == "inference_geo") {
      once(seen, 128);
      set_optional_text(out.inference_geo, field.value);
    }
  }
  // The texts are cleared only now, and only when their key was missing: clearing them up front
  // would throw away the memory that `set_text` reuses.
  if (!(seen & 32)) out.speed.reset();
  if (!(seen & 64)) out.service_tier.reset();
  if (!(seen & 128)) out.inference_geo.reset();
}

// Reads into `b`; its kind stays Other when the object is no block the readers use.
// The reading of one line's tool values: a "tool_use" input waits in `inputs` (by block index)
// until the whole line is read, when the line's place decides whether it is wanted.
struct ValueReading {
  // Null when the caller filters nothing; then every tool value is converted.
  const UnwantedToolValues* unwanted = nullptr;
  // Null when inputs are not filtered; `read_block` then converts them at once. The elements point
  // into the parsed line and must be used before the next parse.
  std::vector<std::pair<std::size_t, element>>* inputs = nullptr;
};

void read_block(object obj, ContentBlock& b, std::size_t index, const ValueReading& values) {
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
  // The block may hold an earlier line's reading, or an item of this line that was passed over, so
  // all of its fields are set or cleared.
  b.kind = BlockKind::Other;
  b.input.reset();
  b.content.reset();
  b.is_error.reset();
  // Unlike `set_optional_text`, a value of the wrong type only clears the slot and does not fail
  // the line. A field that does not belong to the block's kind is cleared as well.
  auto str = [](std::optional<std::string>& slot, const std::optional<element>& e, bool wanted) {
    if (wanted && e && e->type() == element_type::STRING) set_text(slot, e->get_string().value_unsafe());
    else slot.reset();
  };
  std::string_view t;
  // Stays empty when the type is missing or not a string; it then matches none of the three kinds
  // and the block remains Other.
  if (type && type->type() == element_type::STRING) t = type->get_string().value_unsafe();
  const bool is_text = t == "text", is_tool_use = t == "tool_use", is_tool_result = t == "tool_result";
  str(b.text, text, is_text);
  str(b.id, id, is_tool_use);
  str(b.name, name, is_tool_use);
  str(b.tool_use_id, tool_use_id, is_tool_result);
  if (is_text) {
    b.kind = BlockKind::Text;
  } else if (is_tool_use) {
    b.kind = BlockKind::ToolUse;
    // Must come after `b.id` is set: the filter is asked by id later, so an input without an id
    // cannot wait and is converted here.
    if (input && values.inputs && b.id) values.inputs->emplace_back(index, *input);
    else if (input) b.input = json_lines::to_json(*input);
  } else if (is_tool_result) {
    b.kind = BlockKind::ToolResult;
    const auto* unwanted = values.unwanted;
    // The filter can be asked at once, since it needs only the tool use id. Without an id the
    // content is always kept. Content left out here looks the same afterwards as content that was
    // never there.
    if (content && !(unwanted && unwanted->result_content && b.tool_use_id && unwanted->result_content(*b.tool_use_id))) {
      b.content = json_lines::to_json(*content);
    }
    if (is_error && is_error->type() == element_type::BOOL) b.is_error = is_error->get_bool().value_unsafe();
  }
}

void read_content(element v, MessageContent& out, const ValueReading& values) {
  out.kind = MessageContent::Kind::Absent;
  out.text.clear();
  // Counts the blocks kept and is also the slot for the next one. A block of kind Other does not
  // advance it, so the next item overwrites that slot. From an image, a text and a tool_use item,
  // the text ends in slot 0 and the tool_use in slot 1, and 1 is also the index noted in `inputs`.
  std::size_t blocks = 0;
  switch (v.type()) {
    case element_type::STRING:
      out.kind = MessageContent::Kind::Text;
      set_text(out.text, v.get_string().value_unsafe());
      break;
    case element_type::ARRAY: {
      out.kind = MessageContent::Kind::Array;
      simdjson::dom::array items = v.get_array().value_unsafe();
      for (element item : items) {
        if (item.type() != element_type::OBJECT) continue;
        if (blocks == out.blocks.size()) out.blocks.emplace_back();
        read_block(item.get_object().value_unsafe(), out.blocks[blocks], blocks, values);
        if (out.blocks[blocks].kind != BlockKind::Other) ++blocks;
      }
      break;
    }
    case element_type::NULL_VALUE:
      break;  // absent
    default:
      out.kind = MessageContent::Kind::Other;
      break;
  }
  // Cuts off blocks left from a longer earlier line or from a last item of kind Other. Content
  // that is no array keeps none. Blocks noted in `inputs` are of kind ToolUse and so are never
  // cut.
  out.blocks.resize(blocks);
}

void read_message(element v, Message& out, const ValueReading& values) {
  if (v.type() != element_type::OBJECT) throw BadLine{};
  std::uint32_t seen = 0;
  for (auto field : object(v)) {
    std::string_view k = field.key;
    if (k == "id") {
      once(seen, 1);
      set_optional_text(out.id, field.value);
    } else if (k == "model") {
      once(seen, 2);
      set_optional_text(out.model, field.value);
    } else if (k == "stop_reason") {
      once(seen, 4);
      set_optional_text(out.stop_reason, field.value);
    } else if (k == "content") {
      once(seen, 8);
      read_content(field.value, out.content, values);
    } else if (k == "usage") {
      once(seen, 16);
      if (field.value.is_null()) out.usage.reset();
      else read_usage(field.value, fresh_slot(out.usage));
    } else if (k == "provider") {
      once(seen, 32);
      set_optional_text(out.provider, field.value);
    }
  }
  // Keys missing from this message must not keep the values of the message read before it.
  if (!(seen & 1)) out.id.reset();
  if (!(seen & 2)) out.model.reset();
  if (!(seen & 4)) out.stop_reason.reset();
  if (!(seen & 8)) {
    out.content.kind = MessageContent::Kind::Absent;
    out.content.text.clear();
    out.content.blocks.clear();
  }
  if (!(seen & 16)) out.usage.reset();
  if (!(seen & 32)) out.provider.reset();
}

// Reads into the slots of the entry read before (see set_text); every slot is set or cleared.
void read_entry(object obj, Entry& e, const ValueReading& values) {
  std::uint32_t seen = 0;
  for (auto field : obj) {
    std::string_view k = field.key;
    element v = field.value;
    if (k == "type") {
      once(seen, 1);
      set_text(e.type, as_text(v));
    } else if (k == "uuid") {
      once(seen, 2);
      set_optional_text(e.uuid, v);
    } else if (k == "parentUuid") {
      once(seen, 4);
      set_optional_text(e.parent_uuid, v);
    } else if (k == "leafUuid") {
      once(seen, 8);
      set_optional_text(e.leaf_uuid, v);
    } else if (k == "isSidechain") {
      once(seen, 16);
      // Null is refused here, unlike for the text keys; only a missing key means false.
      if (v.type() != element_type::BOOL) throw BadLine{};
      e.is_sidechain = v.get_bool().value_unsafe();
    } else if (k == "sessionId") {
      once(seen, 32);
      set_optional_text(e.session_id, v);
    } else if (k == "timestamp") {
      once(seen, 64);
      // Cleared first, so that null leaves no timestamp. A text that is not an RFC 3339 time makes
      // the whole line unreadable.
      e.timestamp.reset();
      if (!v.is_null()) {
        auto ts = base::parse_rfc3339(as_text(v));
        if (!ts) throw BadLine{};
        e.timestamp = *ts;
      }
    } else if (k == "requestId") {
      once(seen, 128);
      set_optional_text(e.request_id, v);
    } else if (k == "message") {
      once(seen, 256);
      if (v.is_null()) e.message.reset();
      else read_message(v, fresh_slot(e.message), values);
    } else if (k == "lastPrompt") {
      once(seen, 512);
      set_optional_text(e.last_prompt, v);
    }
  }
  // The type is the one key an entry must have; the others are cleared when missing.
  if (!(seen & 1)) throw BadLine{};
  if (!(seen & 2)) e.uuid.reset();
  if (!(seen & 4)) e.parent_uuid.reset();
  if (!(seen & 8)) e.leaf_uuid.reset();
  if (!(seen & 16)) e.is_sidechain = false;
  if (!(seen & 32)) e.session_id.reset();
  if (!(seen & 64)) e.timestamp.reset();
  if (!(seen & 128)) e.request_id.reset();
  if (!(seen & 256)) e.message.reset();
  if (!(seen & 512)) e.last_prompt.reset();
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
  // `title` is left as it was unless the line is a title line of this session, so a caller that
  // passes the same variable for every line ends with the last title found.
  if (!sid || !type || sid->type() != element_type::STRING || type->type() != element_type::STRING) return;
  if (std::string_view(sid->get_string().value_unsafe()) != session) return;
  std::string_view t = type->get_string().value_unsafe();
  if (t == "custom-title" && custom && custom->type() == element_type::STRING) {
    title = TitleLine{TitleLine::Kind::Custom, std::string(custom->get_string().value_unsafe())};
  } else if (t == "ai-title" && ai && ai->type() == element_type::STRING) {
    title = TitleLine{TitleLine::Kind::Ai, std::string(ai->get_string().value_unsafe())};
  }
}

// Blank blocks add neither text nor a line feed, and the others are joined untrimmed: "a", " " and
// "b" give "a", a line feed and "b".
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

// Applies the same test as `join_text_blocks`, so true here means that the joined text is not
// empty.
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
  // Kept between lines for its memory; its elements belong to the line parsed last.
  std::vector<std::pair<std::size_t, element>> inputs;  // see ValueReading
};

LineReader::LineReader() : impl_(new Impl) {}
LineReader::~LineReader() { delete impl_; }

bool LineReader::read(std::string_view line, Entry& entry, const std::string* title_session,
                      std::optional<TitleLine>* title, std::size_t readable_after,
                      const UnwantedToolValues* unwanted) {
  auto doc = impl_->parser.parse(line, readable_after);
  if (!doc || doc->type() != element_type::OBJECT) return false;
  object obj = doc->get_object().value_unsafe();
  // Done before the strict reading, because a title line need not be a valid entry: the title can
  // change even when this function returns false.
  if (title_session && title) read_title(obj, *title_session, *title);
  ValueReading values;
  values.unwanted = unwanted;
  // Elements of the line before point into memory that the parser has since reused.
  impl_->inputs.clear();
  if (unwanted && unwanted->use_input) values.inputs = &impl_->inputs;
  try {
    read_entry(obj, entry, values);
  } catch (const BadLine&) {
    // The entry now mixes values of this line and earlier ones and must not be used, but it can be
    // passed to the next read, which sets or clears every slot.
    return false;
  }
  // Only here is the entry complete. Keys come in any order, so a uuid may follow the message, and
  // the filter may look at the whole entry.
  for (auto& [index, input] : impl_->inputs) {
    // The message and the block's id are there, because `read_block` notes an input only when it
    // has set the id. A repeated "message" or "content" key throws, so the blocks cannot have been
    // replaced since the index was noted.
    ContentBlock& b = entry.message->content.blocks[index];
    if (!unwanted->use_input(entry, *b.id)) b.input = json_lines::to_json(input);
  }
  return true;
}

std::optional<std::string> trimmed_text(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Gives the text typed as a prompt, or nothing when the entry carries none. A "last-prompt" entry
// is only trimmed; the marker and command checks below apply to "user" entries.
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
    // A user entry whose blocks are only tool results is no prompt.
    if (!has_text_block(content)) return std::nullopt;
    raw = join_text_blocks(content);
  } else {
    return std::nullopt;
  }
  static constexpr std::string_view kFork = "</fork-boilerplate>";
  std::string_view rest = raw;
  // Drops everything up to and including the first marker, so "intro</fork-boilerplate> Fix it"
  // becomes "Fix it" after the trim.
  if (auto at = rest.find(kFork); at != std::string_view::npos) rest.remove_prefix(at + kFork.size());
  std::string_view t = base::trim(rest);
  // Looks at the trimmed text, so leading white space does not hide a command tag. A tag further
  // inside the text does not matter.
  if (t.empty() || starts_with(t, "<command-") || starts_with(t, "<local-command-")) return std::nullopt;
  return std::string(t);
}

// The entry's type is not checked, so the caller must pass assistant entries only. A plain text is
// trimmed, while joined blocks keep their outer white space.
std::optional<std::string> claude_response_text(const Entry& entry) {
  if (!entry.message) return std::nullopt;
  const MessageContent& content = entry.message->content;
  if (content.kind == MessageContent::Kind::Text) return trimmed_text(content.text);
  if (content.kind == MessageContent::Kind::Array) {
    if (!has_text_block(content)) return std::nullopt;
    return join_text_blocks(content);
  }
  return std::nullopt;
}

// Without any id of its own, a record is named by its place: index 12 without a session gives
// "unknown-session:record:12". Such an id stays the same between readings only if the index does.
std::string claude_turn_id(const Entry& entry, std::size_t line_index) {
  if (entry.uuid) return *entry.uuid;
  if (entry.leaf_uuid) return *entry.leaf_uuid;
  return (entry.session_id ? *entry.session_id : std::string("unknown-session")) + ":record:" +
         std::to_string(line_index);
}

std::optional<std::string> claude_llm_call_id(const Entry& entry) {
  if (!entry.message) return std::nullopt;
  const auto& mid = entry.message->id;
  if (entry.request_id && mid) {
    std::string name = *entry.request_id;
    // The zero byte keeps the two ids apart: without it, "ab" with "c" and "a" with "bc" would
    // give the same name. A version 5 UUID depends only on its input, so entries with the same
    // request and message ids share one call id.
    name += '\0';
    name += *mid;
    return "provider:" + base::Uuid::v5(base::kUuidNamespaceOid, name).to_string();
  }
  if (mid) return "message:" + *mid;
  if (entry.uuid) return *entry.uuid;
  return std::nullopt;
}

// Without a stop reason the blocks decide: a tool_use block means the turn goes on, anything else
// ends it. With one, "end_turn" ends the turn, while "tool_use" and "pause_turn" do not. A
// sidechain entry or one without a message never ends it.
bool assistant_entry_ends_turn(const Entry& entry) {
  if (entry.is_sidechain || !entry.message) return false;
  const Message& m = *entry.message;
  if (!m.stop_reason) {
    if (m.content.kind == MessageContent::Kind::Array) {
      for (const ContentBlock& b : m.content.blocks) {
        if (b.kind == BlockKind::ToolUse) return false;
      }
    }
    return true;
  }
  return *m.stop_reason != "tool_use" && *m.stop_reason != "pause_turn";
}

// For a block the caller still needs: copies only the fields the other overload uses. The
// std::move at the end selects that overload; without it this function would call itself.
std::optional<CodingAgentToolCall> tool_use_block_to_call(const ContentBlock& block,
                                                          const std::optional<std::string>& call_id,
                                                          const std::optional<Timestamp>& timestamp) {
  if (block.kind != BlockKind::ToolUse || !block.id) return std::nullopt;
  ContentBlock copy;
  copy.kind = block.kind;
  copy.id = block.id;
  copy.name = block.name;
  copy.input = block.input;
  return tool_use_block_to_call(std::move(copy), call_id, timestamp);
}

// Moves only the input out of the block; its id and name are copied and remain usable.
std::optional<CodingAgentToolCall> tool_use_block_to_call(ContentBlock&& block, const std::optional<std::string>& call_id,
                                                          const std::optional<Timestamp>& timestamp) {
  if (block.kind != BlockKind::ToolUse || !block.id) return std::nullopt;
  CodingAgentToolCall call;
  call.id = *block.id;
  call.name = block.name ? *block.name : std::string("unknown");
  call.kind = "tool";
  call.model_call_id = call_id;
  // A tool_use block tells only that the call began, not how it ended.
  call.status = ToolCallStatus::Running;
  call.arguments = std::move(block.input);
  call.started_at = timestamp;
  call.association = ToolCallAssociation::Exact;
  call.timestamp_quality = TimestampQuality::Inferred;
  return call;
}

// Leaves the caller's block whole by passing a copy to the overload below, which also checks the
// kind and the id.
std::optional<ToolResult> read_tool_result_block(const ContentBlock& block) {
  ContentBlock copy;
  copy.kind = block.kind;
  copy.tool_use_id = block.tool_use_id;
  copy.is_error = block.is_error;
  copy.content = block.content;
  return read_tool_result_block(std::move(copy));
}

// Takes the id and the content out of the block. A missing `is_error` counts as success, and a
// successful result has no error text.
std::optional<ToolResult> read_tool_result_block(ContentBlock&& block) {
  if (block.kind != BlockKind::ToolResult || !block.tool_use_id) return std::nullopt;
  ToolResult r;
  r.tool_use_id = std::move(*block.tool_use_id);
  r.is_error = block.is_error.value_or(false);
  if (r.is_error) {
    // The error text is the content itself when it is a string, and its compact JSON otherwise,
    // for example for an array of text blocks. The fixed text stands in when there is no content.
    if (!block.content) r.error = "tool failed";
    else if (block.content->is_string()) r.error = block.content->get<std::string>();
    else r.error = base::to_compact_json(*block.content);
  }
  // Must come after the error text is built, which still reads the content. A failed result thus
  // carries its content both as error and as output.
  r.output = std::move(block.content);
  return r;
}

}  // namespace torvel::coding_agents::agents::claude
