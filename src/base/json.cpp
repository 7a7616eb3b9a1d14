/*
 * Reads JSON strictly into a document and writes it back as compact or indented text. Parsing
 * feeds SAX events to StrictBuilder, which builds the value in place, notes repeated member names
 * and stops at the depth limit; failures are reworded so that no input text reaches the message. A
 * number whose spelling would be lost can be kept as a tagged binary value, which the library
 * cannot write as a number. The dump functions therefore look for such values first and switch to
 * JsonWriter when there is one. JsonWriter can also be driven directly, call by call, and appends
 * to a string its caller owns.
 */
#include "base/json.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/error.hpp"
#include "base/json_escape.hpp"
#include "base/text.hpp"

namespace torvel::base {

// Objects are told apart by address, so a copy of a parsed value has other addresses and its
// repeated names are not found here.
bool DuplicateKeys::contains(const Json::object_t* object, std::string_view key) const {
  auto it = entries_.find(object);
  return it != entries_.end() && it->second.contains(key);
}

void DuplicateKeys::add(const Json::object_t* object, std::string key) {
  entries_[object].insert(std::move(key));
}

namespace {

// 1-based line and column (in bytes) of the byte at `offset`, the way parse errors report it.
std::string location(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The offset of the bracket that opens nesting level `level`, skipping string contents.
std::size_t offset_of_depth(std::string_view text, std::size_t level) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // One past the bracket, which location turns into the bracket's own column: for "[[" and
      // level 2 the result is 2, reported as column 2.
      if (++depth == level) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Turns the library's parse error into our own kind. Its message quotes input, so only the
// fixed phrases are looked at and none of its text is passed on.
std::string parse_error_kind(const std::string& library_message, bool value_complete) {
  // The first matching phrase decides, so the order of the tests is part of the result. Once the
  // root value is complete, whatever fails after it counts as trailing characters, whatever the
  // library says.
  auto has = [&](const char* phrase) { return library_message.find(phrase) != std::string::npos; };
  if (value_complete || has("; expected end of input")) return "trailing characters";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("ill-formed UTF-8")) return "invalid UTF-8 in string";
  if (has("surrogate") || has("'\\u' must be followed")) return "invalid unicode code point";
  if (has("forbidden character after backslash")) return "invalid escape";
  if (has("invalid number") || has("invalid literal")) return "expected value";
  if (has("missing closing quote") || has("unexpected end of input") || has("<end of input>"))
    return "EOF while parsing a value";
  return "syntax error";
}

// Marks a binary value as number text. StrictBuilder refuses binary events, so parsed input cannot
// bring in such a value by another way.
constexpr std::uint8_t kNumberTextSubtype = 'n';

// Set once a number is kept as text in this process; until then no value can hold one, and the
// writers skip looking for them (most processes never read a file that way).
std::atomic<bool> number_text_made{false};

Json make_number_text(const std::string& text) {
  // Stored before the value exists, so a thread that is handed the value with ordinary
  // synchronisation also sees the flag, even with relaxed order.
  number_text_made.store(true, std::memory_order_relaxed);
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
}

// Whether any value below `v` is binary (only a kept number text can be). Walks the containers
// themselves: the library's iterators cost more than the walk.
template <class J>
bool holds_number_text(const J& v) {
  // The flag is not cleared again here: after the first kept number, each call walks the value
  // until it meets a binary one.
  if (!number_text_made.load(std::memory_order_relaxed)) return false;
  switch (v.type()) {
    case J::value_t::binary:
      return true;
    case J::value_t::object:
      for (const auto& member : *v.template get_ptr<const typename J::object_t*>()) {
        if (member.second.is_structured() || member.second.is_binary()) {
          if (holds_number_text(member.second)) return true;
        }
      }
      return false;
    case J::value_t::array:
      for (const auto& x : *v.template get_ptr<const typename J::array_t*>()) {
        if ((x.is_structured() || x.is_binary()) && holds_number_text(x)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Builds the document from SAX events, recording repeated member names and refusing deep nesting.
class StrictBuilder {
 public:
  StrictBuilder(JsonDocument& doc, JsonNumbers numbers) : doc_(doc), numbers_(numbers) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return put(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(Json(n)); }
  bool number_float(Json::number_float_t d, const std::string& text) {
    Json value(d);
    // Text is kept only if the library would write the number differently: 1.50 reads as 1.5 and
    // is kept as text, while 1.5 stays a double. Integers too large for 64 bits also arrive here
    // as doubles, so their digits survive the same way.
    if (numbers_ == JsonNumbers::kKeepText && value.dump() != text) return put(make_number_text(text));
    return put(std::move(value));
  }
  bool string(std::string& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    auto& object = *stack_.back()->get_ptr<Json::object_t*>();
    // For a repeated name the last value wins: {"a":1,"a":2} ends with 2, and "a" is recorded for
    // this object. The earlier value moves to doc_.replaced instead of being destroyed; objects
    // inside it may be keys in duplicates, and their addresses must not be reused by later
    // objects.
    auto [it, inserted] = object.try_emplace(k);
    if (!inserted) {
      doc_.duplicates.add(&object, k);
      doc_.replaced.push_back(std::move(it->second));
      it->second = Json();
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position = position;
    error_message = ex.what();
    return false;
  }

  // Set when open refuses a container. The parse then stops without a parse_error call, so
  // error_message stays empty and the caller must test this flag first.
  bool too_deep = false;
  // True once the root value is whole: at once for a scalar, at the last closing bracket for a
  // container.
  bool complete = false;
  std::size_t error_position = 0;
  std::string error_message;

 private:
  // Places a value where the parser is: the root, the slot of the last key, or an array's end.
  Json* place(Json&& v) {
    // An empty stack means the value is the root itself.
    if (stack_.empty()) {
      doc_.value = std::move(v);
      if (!doc_.value.is_structured()) complete = true;
      return &doc_.value;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ptr<Json::array_t*>()->push_back(std::move(v));
      // The pointer stays good while the new element is open, because its parent array grows only
      // after the element has been closed and popped.
      return &parent.get_ptr<Json::array_t*>()->back();
    }
    *slot_ = std::move(v);
    // slot_ was set by the key event that precedes each member value.
    return slot_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // The container that would reach the limit is refused: with a limit of 3, two nested brackets
    // pass and the third fails. offset_of_depth is called with the same limit so that the error
    // points at that bracket.
    if (stack_.size() + 1 >= kJsonMaxDepth) {
      too_deep = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete = true;
    return true;
  }

  JsonDocument& doc_;
  JsonNumbers numbers_;
  // The open containers, outermost first. They point into doc_.value, so the document must not be
  // moved while parsing runs.
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
};

[[noreturn]] void throw_invalid_utf8() { throw Error("JSON text holds a string that is not valid UTF-8"); }

template <class J>
std::string dump_checked(const J& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::type_error&) {
    // The library's text names the offending byte; ours names the fault only.
    throw_invalid_utf8();
  }
}

}  // namespace

JsonDocument parse_json_document(std::string_view text, JsonNumbers numbers) {
  JsonDocument doc;
  // The library would skip a byte-order mark; a document must not start with one.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    throw Error("expected value" + location(text, 1));
  }
  StrictBuilder builder(doc, numbers);
  std::size_t nul_at = 0;
  if (sax_parse_json(text, &builder, &nul_at)) return doc;
  if (nul_at != 0) throw Error("trailing characters" + location(text, nul_at));
  // Tested before the library's message is classified, since a refusal by open leaves no message
  // to classify.
  if (builder.too_deep) {
    throw Error("recursion limit exceeded" + location(text, offset_of_depth(text, kJsonMaxDepth)));
  }
  std::string kind = parse_error_kind(builder.error_message, builder.complete);
  std::size_t at = builder.error_position;
  // Truncated input is reported at the end of the text, not where the library stopped.
  if (kind == "EOF while parsing a value") at = text.size();
  throw Error(kind + location(text, at));
}

// Drops the record of repeated names; callers that need it use parse_json_document.
Json parse_json(std::string_view text, JsonNumbers numbers) { return parse_json_document(text, numbers).value; }

bool is_number_text(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kNumberTextSubtype;
}

// The value must satisfy is_number_text. The view points into its bytes and is valid only while
// the value lives unchanged.
std::string_view number_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Returns the index of the first byte at or after i that needs an escape, or s.size() if there is
// none.
std::size_t json_escape_at(std::string_view s, std::size_t i) {
  const auto escaped = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  while (i < s.size()) {
    // Eight bytes at a time: a byte below 0x20, or one equal to '"' or '\\', sets its high bit.
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      // memcpy permits a load from an unaligned address.
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      // The xor turns a sought byte into 0, and subtracting 1 from 0 borrows into the high bit:
      // '"' is 0x22, 0x22 ^ 0x22 is 0, and 0 - 1 gives 0xFF. The "& ~" terms drop bytes whose high
      // bit was already set, such as those of UTF-8 sequences.
      const std::uint64_t hit = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
      if ((hit & kHighs) == 0) {
        i += 8;
        continue;
      }
    }
    // A borrow can also mark the byte above a real hit, so the word test only says that the block
    // holds one. This loop finds which, whatever the byte order, and handles a tail shorter than
    // eight bytes.
    for (const std::size_t end = std::min(i + 8, s.size()); i < end; ++i) {
      if (escaped(static_cast<unsigned char>(s[i]))) return i;
    }
  }
  return s.size();
}

void append_json_string(std::string& out, std::string_view s) {
  // Checked before anything is appended, so this function leaves out untouched when it throws.
  if (!is_valid_utf8(s)) throw_invalid_utf8();
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = json_escape_at(s, 0); i < s.size(); i = json_escape_at(s, i + 1)) {
    auto c = static_cast<unsigned char>(s[i]);
    // Copies the plain bytes since the last escape. For a, newline, b the hit is at 1: "a" is
    // copied, \n written, run becomes 2, and the append after the loop adds "b".
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

namespace {

// The library's text, or ours where numbers kept their own text (the library cannot write them).
template <class J>
std::string dump_json(const J& value, JsonWriter::Style style) {
  if (!holds_number_text(value)) return dump_checked(value, style == JsonWriter::Style::kPretty ? 2 : -1);
  std::string out;
  JsonWriter(out, style).value(value);
  return out;
}

}  // namespace

std::string to_compact_json(const Json& value) { return dump_json(value, JsonWriter::Style::kCompact); }
std::string to_compact_json(const OrderedJson& value) { return dump_json(value, JsonWriter::Style::kCompact); }
std::string to_pretty_json(const Json& value) { return dump_json(value, JsonWriter::Style::kPretty); }
std::string to_pretty_json(const OrderedJson& value) { return dump_json(value, JsonWriter::Style::kPretty); }

// Only lays the text out anew and does not check it, so compact must already be valid JSON. depth
// is the level of the line being continued; the first line gets no indent. At depth 1, {"a":1}
// puts its member after 4 spaces and its closing brace after 2.
void append_pretty_json(std::string& out, std::string_view compact, std::size_t depth) {
  const auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  const auto newline = [&] {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  out.reserve(out.size() + compact.size() + compact.size() / 4);
  const std::size_t n = compact.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // To the closing quote, escapes included, in one copy: a quote after an odd run of
        // backslashes is escaped.
        std::size_t end = i + 1;
        for (;;) {
          const void* q = std::memchr(compact.data() + end, '"', n - end);
          if (q == nullptr) {
            // Without a closing quote the rest of the text is copied as it is.
            end = n - 1;
            break;
          }
          end = static_cast<std::size_t>(static_cast<const char*>(q) - compact.data());
          std::size_t backslashes = 0;
          while (end - backslashes > i + 1 && compact[end - backslashes - 1] == '\\') ++backslashes;
          if (backslashes % 2 == 0) break;
          ++end;
        }
        out.append(compact.substr(i, end - i + 1));
        i = end;
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        std::size_t next = i + 1;
        while (next < n && is_space(compact[next])) ++next;
        out.push_back(c);
        // An empty container stays on one line, even if there was space between its brackets.
        if (next < n && compact[next] == close) {
          out.push_back(close);
          i = next;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        if (!is_space(c)) out.push_back(c);
    }
  }
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Runs before each key and value and writes the separator due there. open_ has one flag per open
// container, telling whether it already has a member: the first gets no comma, later ones do. A
// value after a key gets nothing, as key has already written the colon.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_.push_back(',');
  open_.back() = true;
  if (style_ == Style::kPretty) newline_indent(open_.size());
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(false);
  return *this;
}

// Needs an open container, since back and pop_back on an empty open_ are undefined. An empty one
// closes directly as {}.
JsonWriter& JsonWriter::end_object() {
  bool had_members = open_.back();
  open_.pop_back();
  if (had_members && style_ == Style::kPretty) newline_indent(open_.size());
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  // Shares the closing logic, then replaces the brace just written.
  end_object();
  out_.back() = ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::unsigned_value(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::signed_value(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  before_value();
  // The library's spelling keeps a double recognisable, 1.0 rather than 1, and gives null for
  // infinities and NaN.
  out_ += Json(d).dump();
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text goes in unchecked and keeps its own layout, so it must be exactly one valid JSON value.
JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

template <class J>
void JsonWriter::embed(const J& v) {
  // Scalars directly; the library's serializer costs an allocation per call.
  switch (v.type()) {
    case J::value_t::string: value(v.template get_ref<const std::string&>()); return;
    case J::value_t::number_unsigned: unsigned_value(v.template get<std::uint64_t>()); return;
    case J::value_t::number_integer: signed_value(v.template get<std::int64_t>()); return;
    case J::value_t::boolean: value(v.template get<bool>()); return;
    case J::value_t::null: null(); return;
    case J::value_t::binary:
      if (v.get_binary().has_subtype() && v.get_binary().subtype() == kNumberTextSubtype) {
        raw(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size()));
        return;
      }
      break;
    case J::value_t::object:
    case J::value_t::array:
      // Goes member by member only where a kept number lies below; embed then hands subtrees
      // without one back to the library.
      if (holds_number_text(v)) return embed_members(v);
      break;
    default: break;
  }
  before_value();
  try {
    nlohmann::detail::serializer<J> s(nlohmann::detail::output_adapter<char, std::string>(out_), ' ');
    bool pretty = style_ == Style::kPretty;
    // The starting indent matches the open containers, so nested lines align: with two open,
    // members go 6 spaces in and the closing bracket 4.
    s.dump(v, pretty, false, pretty ? 2 : 0, pretty ? static_cast<unsigned>(open_.size() * 2) : 0);
  } catch (const nlohmann::json::type_error&) {
    // out_ may already hold part of the value by now, so its text is not usable after this throw.
    throw_invalid_utf8();
  }
}

template <class J>
void JsonWriter::embed_members(const J& v) {
  if (v.is_object()) {
    begin_object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      key(it.key());
      embed(it.value());
    }
    end_object();
  } else {
    begin_array();
    for (const auto& x : v) embed(x);
    end_array();
  }
}

JsonWriter& JsonWriter::value(const Json& v) {
  embed(v);
  return *this;
}

JsonWriter& JsonWriter::value(const OrderedJson& v) {
  embed(v);
  return *this;
}

}  // namespace torvel::base
