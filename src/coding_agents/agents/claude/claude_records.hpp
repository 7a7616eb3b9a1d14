#pragma once
// One line of a Claude Code transcript (JSON Lines) and the readings taken from it.
// A line either reads whole into an `Entry` or is passed over; nothing here fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents::agents::claude {

enum class BlockKind : std::uint8_t { Text, ToolUse, ToolResult, Other };

// One object element of a message's content array. Only the keys the readers use are kept;
// a key given twice counts by its last occurrence, as in any kept JSON value.
struct ContentBlock {
  BlockKind kind = BlockKind::Other;
  std::optional<std::string> text;         // "text": `text` when it is a string
  std::optional<std::string> id;           // "tool_use": `id` when it is a string
  std::optional<std::string> name;         // "tool_use": `name` when it is a string
  std::optional<JsonValue> input;          // "tool_use": `input` when the key is present
  std::optional<std::string> tool_use_id;  // "tool_result": `tool_use_id` when it is a string
  std::optional<JsonValue> content;        // "tool_result": `content` when the key is present
  std::optional<bool> is_error;            // "tool_result": `is_error` when it is a boolean
  bool operator==(const ContentBlock&) const = default;
};

struct MessageContent {
  enum class Kind : std::uint8_t { Absent, Text, Array, Other };
  Kind kind = Kind::Absent;
  std::string text;                  // Kind::Text
  std::vector<ContentBlock> blocks;  // Kind::Array: the object elements, in order
  bool operator==(const MessageContent&) const = default;
};

struct CacheCreation {
  std::optional<std::uint64_t> ephemeral_5m_input_tokens;
  std::optional<std::uint64_t> ephemeral_1h_input_tokens;
  bool operator==(const CacheCreation&) const = default;
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::optional<CacheCreation> cache_creation;
  std::optional<std::string> speed;
  std::optional<std::string> service_tier;
  std::optional<std::string> inference_geo;
  bool operator==(const Usage&) const = default;
};

struct Message {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  MessageContent content;
  std::optional<Usage> usage;
  std::optional<std::string> provider;
  bool operator==(const Message&) const = default;
};

struct Entry {
  std::string type;
  std::optional<std::string> uuid;
  std::optional<std::string> parent_uuid;
  std::optional<std::string> leaf_uuid;
  bool is_sidechain = false;
  std::optional<std::string> session_id;
  std::optional<Timestamp> timestamp;
  std::optional<std::string> request_id;
  std::optional<Message> message;
  std::optional<std::string> last_prompt;
  bool operator==(const Entry&) const = default;
};

// What a "tool_result" block yields while its line is handled.
struct ToolResult {
  std::string tool_use_id;
  std::optional<std::string> error;
  std::optional<JsonValue> output;
  bool is_error = false;
};

// The title lines of one session, read leniently (any JSON object with a matching `sessionId`).
struct TitleLine {
  enum class Kind : std::uint8_t { Custom, Ai };
  Kind kind;
  std::string text;  // the title as written (untrimmed)
};

// What a reading leaves out of a line's tool blocks.
struct UnwantedToolValues {
  // By the tool call id a "tool_result" block names: the block is read without its content.
  std::function<bool(std::string_view tool_use_id)> result_content;
  // By the whole line read and a "tool_use" block's id: the block is read without its input.
  std::function<bool(const Entry& entry, std::string_view tool_id)> use_input;
};

// Reads transcript lines one at a time. Holds the JSON parser's buffers between lines, so one
// reader serves a whole transcript; not for use by two threads at once.
class LineReader {
 public:
  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Parses one line (already trimmed, not empty). Returns false when the line is not one JSON
  // object of the `Entry` form; `entry` is then unspecified. When `title_session` is given and the
  // line is any JSON object whose `sessionId` equals it and whose type is "custom-title" or
  // "ai-title" with a text title, `title` receives it (even when the line is no valid `Entry`).
  // `readable_after` is the number of bytes after the line that may be read (the rest of the text
  // it was cut from): with enough of them the line is parsed where it lies. `unwanted`, when
  // given, leaves out the tool values it names.
  bool read(std::string_view line, Entry& entry, const std::string* title_session = nullptr,
            std::optional<TitleLine>* title = nullptr, std::size_t readable_after = 0,
            const UnwantedToolValues* unwanted = nullptr);

 private:
  struct Impl;
  Impl* impl_;
};

// Splits `text` into lines at "\n" (dropping a "\r" before it) and calls `fn(index, line)` for
// every line with its 0-based index; blank lines count for the index.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t index = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    fn(index, line);
    ++index;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Unicode White_Space trim; absent when nothing remains.
std::optional<std::string> trimmed_text(std::string_view text);

std::optional<std::string> claude_prompt_text(const Entry& entry);
std::optional<std::string> claude_response_text(const Entry& entry);
std::string claude_turn_id(const Entry& entry, std::size_t line_index);
std::optional<std::string> claude_llm_call_id(const Entry& entry);
bool assistant_entry_ends_turn(const Entry& entry);
std::optional<CodingAgentToolCall> tool_use_block_to_call(const ContentBlock& block,
                                                          const std::optional<std::string>& call_id,
                                                          const std::optional<Timestamp>& timestamp);
// The same, taking the block's input instead of copying it.
std::optional<CodingAgentToolCall> tool_use_block_to_call(ContentBlock&& block, const std::optional<std::string>& call_id,
                                                          const std::optional<Timestamp>& timestamp);
std::optional<ToolResult> read_tool_result_block(const ContentBlock& block);
// The same, taking the block's content instead of copying it.
std::optional<ToolResult> read_tool_result_block(ContentBlock&& block);

}  // namespace torvel::coding_agents::agents::claude
