#pragma once
// Fast strict parsing of single JSON documents (one line of an agent's JSON Lines file) and
// conversion of the values a reader keeps into JSON values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents::json_lines {

// Nesting limit of every outside document.
inline constexpr std::size_t kMaxDepth = 128;

// One parser, reused line after line. A parsed element stays valid until the next parse.
class Parser {
 public:
  Parser();
  // The document when `text` is exactly one JSON value (white space around it allowed) nested at
  // most kMaxDepth deep; nothing otherwise. Integers too large for 64 bits read as floating
  // point numbers, as a general JSON reader takes them. `readable_after` is the number of bytes
  // after `text` that may be read (their content does not matter): with enough of them the text is
  // parsed where it lies instead of being copied first.
  std::optional<simdjson::dom::element> parse(std::string_view text, std::size_t readable_after = 0);

 private:
  simdjson::dom::parser parser_;
  std::vector<char> buffer_;
};

// Whole stored documents (rows of an agent's database) read as base::parse_json reads them, faster.
// `fast` gives the document only when the fast parser takes it just as base::parse_json would
// (same values; it refuses anything nested as deep as base::kJsonMaxDepth, so both limits agree);
// nothing means base::parse_json decides, with its own value or error. The element stays valid
// until the next parse.
class DocumentParser {
 public:
  DocumentParser();
  std::optional<simdjson::dom::element> fast(std::string_view text);
  // The whole document; throws base::parse_json's errors.
  JsonValue parse(std::string_view text);

 private:
  simdjson::dom::parser parser_;
};

// The members of an object named in `keys` (the last of repeated names), as JSON values; null for
// a value that is not an object.
JsonValue kept_members(simdjson::dom::element object, std::span<const std::string_view> keys);

// How much of a file's text to read as UTF-8 while its agent may still be appending to it: all
// of it when it is valid, all but an unfinished character at the very end (the rest of it is
// not written yet); nothing when it is invalid anywhere else.
std::optional<std::size_t> appended_utf8_length(std::string_view text);

// Reading members of parsed values as the readers keep them: the last of repeated names wins.
// Each gives nothing when the value is not an object or the member is missing or of another kind.
std::optional<simdjson::dom::element> member(simdjson::dom::element object, std::string_view key);
// Several members in one pass over the object, each as `member` finds it, in the order of `names`.
// For rows read by the thousand, where a look-up per member would walk the object once per name.
template <std::size_t N>
std::array<std::optional<simdjson::dom::element>, N> members(simdjson::dom::element object,
                                                               const std::array<std::string_view, N>& names) {
  std::array<std::optional<simdjson::dom::element>, N> found;
  if (object.type() != simdjson::dom::element_type::OBJECT) return found;
  const simdjson::dom::object fields = object.get_object().value_unsafe();
  for (auto field : fields) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key.size() == names[i].size() && field.key == names[i]) {
        found[i] = field.value;
        break;
      }
    }
  }
  return found;
}
template <class... Keys>
  requires(std::is_convertible_v<const Keys&, std::string_view> && ...)
std::array<std::optional<simdjson::dom::element>, sizeof...(Keys)> members(simdjson::dom::element object,
                                                                           const Keys&... keys) {
  return members(object, std::array<std::string_view, sizeof...(Keys)>{std::string_view(keys)...});
}
std::optional<simdjson::dom::element> object_member(simdjson::dom::element object, std::string_view key);
std::optional<std::string_view> text_member(simdjson::dom::element object, std::string_view key);
bool text_member_is(simdjson::dom::element object, std::string_view key, std::string_view expected);
// Whether the text holds a backslash-u escape, which could spell any name.
bool has_unicode_escape(std::string_view text);
// A whole number from 0 to 2^64 - 1.
std::optional<std::uint64_t> whole_number(std::optional<simdjson::dom::element> value);

// The value as a JSON value: objects hold each key once, the last of repeated keys winning, in
// ascending byte order.
JsonValue to_json(simdjson::dom::element value);

}  // namespace torvel::coding_agents::json_lines
