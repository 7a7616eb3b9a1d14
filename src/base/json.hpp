#pragma once
// Strict JSON documents over nlohmann::json: parsing of outside text and the writers.
// Records are read from parsed documents with the reader in base/json_record.hpp.
//
// Parse errors name a kind and a line/column, never the input itself: documents may hold tokens.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvel::base {

// Objects keep their members sorted by name in byte order; each name occurs once.
using Json = nlohmann::json;
// Objects keep their members in insertion order: for records whose key order is fixed.
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nested this deep are refused (one level less is read).
inline constexpr std::size_t kJsonMaxDepth = 128;

// The objects of a parsed document in which a member name occurred more than once. The document
// itself keeps the last value; record readers refuse a repeated name that is one of their keys.
class DuplicateKeys {
 public:
  bool contains(const Json::object_t* object, std::string_view key) const;
  void add(const Json::object_t* object, std::string key);
  bool empty() const { return entries_.empty(); }

 private:
  std::map<const Json::object_t*, std::set<std::string, std::less<>>> entries_;
};

struct JsonDocument {
  Json value;
  DuplicateKeys duplicates;
  // Values replaced by a later duplicate stay alive here, so no new object can reuse the address
  // of one listed in `duplicates`.
  std::vector<Json> replaced;
};

// Runs the JSON library's SAX parser over all of `text`: one value, then only white space. The
// library's lexer takes a NUL byte for the end of its input whatever length it is given, so a
// value followed by a NUL and anything would pass; here that fails, and `trailing_nul` (when
// given) gets the 1-based offset of that NUL. A NUL anywhere else fails in the library itself.
template <class Sax>
bool sax_parse_json(std::string_view text, Sax* sax, std::size_t* trailing_nul = nullptr) {
  if (!Json::sax_parse(text.begin(), text.end(), sax, Json::input_format_t::json, true, false)) return false;
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul == nullptr) return true;
  if (trailing_nul != nullptr) *trailing_nul = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()) + 1;
  return false;
}

// What a number becomes when its value would be written back as other text (an integer beyond
// 64 bits read as a double, 1e3, 0.10): by default that value; with kKeepText the number's own
// text, held as a binary value (which no JSON text parses to) that the writers below write back
// as it was. For files of other programs that are read, changed in part and written back.
enum class JsonNumbers { kValue, kKeepText };

// Parses one JSON document: optional JSON white space (space, tab, LF, CR), one value, optional
// white space, nothing else. No byte-order mark, no comments, strings must be valid UTF-8.
// Throws base::Error, such as "trailing characters at line 1 column 3".
JsonDocument parse_json_document(std::string_view text, JsonNumbers numbers = JsonNumbers::kValue);

// parse_json_document without the duplicate record (a repeated name keeps its last value).
Json parse_json(std::string_view text, JsonNumbers numbers = JsonNumbers::kValue);

// A number kept as its own text (JsonNumbers::kKeepText), and that text.
bool is_number_text(const Json& value);
std::string_view number_text(const Json& value);

// Appends `s` as a JSON string: '"' and '\\' escaped, \b \t \n \f \r, other bytes below 0x20 as
// \u00XX (lower-case hex), everything else (non-ASCII, '/', DEL) as is. Throws base::Error when
// `s` is not valid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Compact text: no white space at all. Throws base::Error on strings that are not UTF-8.
std::string to_compact_json(const Json& value);
std::string to_compact_json(const OrderedJson& value);

// Pretty text: two-space indentation, "key": value, empty containers as {} and [], no final
// line feed. Throws base::Error on strings that are not UTF-8.
std::string to_pretty_json(const Json& value);
std::string to_pretty_json(const OrderedJson& value);
// Lays out compact JSON text (as the writers here make it) the way `to_pretty_json` lays out its
// value, without building the value: the text's own lines are indented as at nesting `depth`.
// Strings are copied as they are; white space between tokens is dropped.
void append_pretty_json(std::string& out, std::string_view compact, std::size_t depth = 0);

// Streams JSON text into a string with the layout of the writers above (compact, or pretty with
// two-space indentation), for records written field by field in a fixed key order.
class JsonWriter {
 public:
  enum class Style { kCompact, kPretty };
  explicit JsonWriter(std::string& out, Style style = Style::kCompact) : out_(out), style_(style) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  // Any integer type, written in decimal.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonWriter& value(I n) {
    if constexpr (std::is_signed_v<I>) {
      return signed_value(n);
    } else {
      return unsigned_value(n);
    }
  }
  JsonWriter& value(double d);
  JsonWriter& value(const Json& v);
  JsonWriter& value(const OrderedJson& v);
  JsonWriter& null();
  // Text that is already JSON, inserted as it is.
  JsonWriter& raw(std::string_view json_text);

  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  // Leaves the key out when the value is absent.
  template <class T>
  JsonWriter& field(std::string_view name, const std::optional<T>& v) {
    if (v) field(name, *v);
    return *this;
  }

 private:
  JsonWriter& signed_value(std::int64_t n);
  JsonWriter& unsigned_value(std::uint64_t n);
  void before_value();
  void newline_indent(std::size_t depth);
  template <class J>
  void embed(const J& v);
  template <class J>
  void embed_members(const J& v);

  std::string& out_;
  Style style_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

}  // namespace torvel::base
