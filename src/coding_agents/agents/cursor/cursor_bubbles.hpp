#pragma once
// The bubbles of an editor chat ("bubbleId:{chat}:{bubble}") as its turns read them, and the
// reading of stored values they share with the chat's header.

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents::agents::cursor {

// A member of an object; null for a missing member or a value that is not an object.
const JsonValue* member(const JsonValue& v, std::string_view key);
const JsonValue* at_path(const JsonValue& v, std::string_view a, std::string_view b);
// A whole number that fits in 64 signed bits.
std::optional<std::int64_t> json_i64(const JsonValue& v);
// Unix milliseconds as a time; nothing for anything else.
std::optional<Timestamp> millis_time(const JsonValue* v);

// Texts copied out of parsed bubbles, kept until the chat is loaded: one buffer grows in large
// blocks instead of one allocation per text.
class TextStore {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* at = static_cast<char*>(memory_.allocate(text.size(), 1));
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
  std::optional<std::string_view> keep(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return keep(*text);
  }

 private:
  std::pmr::monotonic_buffer_resource memory_{1 << 16};
};

// A tool's stored arguments or output: a text (which may hold JSON) or another value.
struct StoredContent {
  std::optional<std::string_view> text;
  std::optional<JsonValue> value;
  bool present() const { return text || value; }
};

// A bubble's tool call (toolFormerData). Outside `Bubble`: a nested class with member
// initialisers cannot be default-constructed inside its enclosing class under every compiler.
struct BubbleTool {
  std::optional<std::string_view> id;  // toolCallId
  std::optional<std::string_view> name;
  ToolCallStatus status = ToolCallStatus::Unknown;
  StoredContent arguments;  // rawArgs, else params
  StoredContent output;     // result
};

// What a turn reads of one bubble. Texts point into the load's TextStore. Only user bubbles
// (type 1: their text, time, id and model) and answers (type 2: their text, time, counters and
// tool) are read past their type.
struct Bubble {
  std::optional<std::int64_t> type;
  std::optional<std::string_view> bubble_id;  // each text only when the member is one
  std::optional<std::string_view> text;
  std::optional<Timestamp> time;
  std::optional<std::string_view> model;  // modelInfo.modelName
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  using Tool = BubbleTool;
  std::optional<Tool> tool;  // toolFormerData, when an object
  bool read() const { return type == 1 || type == 2; }
};

// A bubble's stored value (text or blob holding JSON), through the fast parser when it takes the
// value, else through the general reader; nothing when neither takes it.
std::optional<Bubble> read_bubble(std::string_view value, json_lines::DocumentParser& parser, TextStore& texts);

// The bubbles a header list names, each read at most once however often the list names it. The
// ids are sorted once (they mostly are already); rows come in key order, so each row's id is
// mostly just where the one before it was found, and any other is found by a binary search.
// The ids must outlive it.
class NamedBubbles {
 public:
  explicit NamedBubbles(const std::vector<std::string_view>& ids);

  // The place of the named bubble `id`; null when the list does not name it.
  std::optional<Bubble>* find(std::string_view id);

  // The bubbles found, in the list's order.
  std::vector<const Bubble*> in_order() const;

 private:
  std::vector<std::string_view> sorted_;        // the ids, each once, in ascending byte order
  std::vector<std::uint32_t> slot_of_;          // per position in the list: its id's place in sorted_
  std::vector<std::optional<Bubble>> bubbles_;  // per place in sorted_
  std::size_t next_ = 0;                        // where the next row's id most likely is
};

}  // namespace torvel::coding_agents::agents::cursor
