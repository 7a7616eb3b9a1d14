/*
 * Parses single JSON documents with simdjson and turns the parts a caller wants into owned JSON
 * values or plain look-ups. Parser tries the text as it is and rewrites over-long integers only
 * after a number error; DocumentParser tries simdjson once and leaves each refusal to
 * base::parse_json. Elements and text views point into the parser's own memory, so they must be
 * used or converted before its next parse. Look-ups and conversions agree that the last of
 * repeated names wins.
 */
#include "coding_agents/agents/json_lines.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/json.hpp"
#include "base/text.hpp"

namespace torvel::coding_agents::json_lines {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the digits (no sign, no leading zero) fit a signed (negative) or unsigned 64-bit integer.
bool fits_64_bits(std::string_view digits, bool negative) {
  // Compared as text: fewer digits means a smaller number, and at equal length text order is
  // numeric order. So 18446744073709551615 fits and 18446744073709551616 does not. With a minus
  // sign the limit is the magnitude of the lowest signed value.
  std::string_view limit = negative ? std::string_view("9223372036854775808") : std::string_view("18446744073709551615");
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

// Rewrites every integer literal outside strings that does not fit 64 bits into a fraction
// ("123...0" becomes "123...0.0") so that it reads as a floating point number. Returns false
// when nothing needed rewriting.
bool widen_long_integers(std::string_view in, std::string& out) {
  // One pass that copies strings and numbers as units and everything else byte by byte. It checks
  // no syntax, since the result is parsed again. The buffer is filled even when the answer is
  // false.
  out.clear();
  bool changed = false;
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '"') {
      // A backslash takes the next byte with it, so an escaped quote does not end the string. In
      // an unfinished string j can pass the end, and the min below brings it back.
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, in.size());
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    if (is_digit(c) || c == '-') {
      // The whole number: its fraction and exponent digits are no integer of their own.
      std::size_t j = i + (c == '-' ? 1 : 0);
      const std::size_t digits_start = j;
      while (j < in.size() && is_digit(in[j])) ++j;
      const std::size_t digits_end = j;
      if (j < in.size() && in[j] == '.') {
        ++j;
        while (j < in.size() && is_digit(in[j])) ++j;
      }
      if (j < in.size() && (in[j] == 'e' || in[j] == 'E')) {
        ++j;
        if (j < in.size() && (in[j] == '+' || in[j] == '-')) ++j;
        while (j < in.size() && is_digit(in[j])) ++j;
      }
      out.append(in.substr(i, j - i));
      // j still at digits_end means no fraction or exponent followed. So 18446744073709551616
      // gains .0, while 18446744073709551616e2 is already a floating point number and stays as it
      // is.
      if (j == digits_end && !fits_64_bits(in.substr(digits_start, digits_end - digits_start), c == '-')) {
        out.append(".0");
        changed = true;
      }
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return changed;
}

}  // namespace

Parser::Parser() {
  // Capacity grows with the largest line; the depth limit is fixed.
  if (parser_.allocate(4096, kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
}

std::optional<simdjson::dom::element> Parser::parse(std::string_view text, std::size_t readable_after) {
  auto attempt = [&](std::string_view doc) -> simdjson::simdjson_result<simdjson::dom::element> {
    if (doc.size() > parser_.capacity()) {
      if (parser_.allocate(doc.size(), kMaxDepth) != simdjson::SUCCESS) return simdjson::MEMALLOC;
    }
    // simdjson reads past the end of its input, so parsing in place needs its full padding to be
    // readable. The pointer test keeps the widened copy off this path, because readable_after
    // speaks only of the caller's text.
    if (doc.data() == text.data() && readable_after >= simdjson::SIMDJSON_PADDING) {
      return parser_.parse(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size(), false);
    }
    // The buffer is a member so that its memory is reused from line to line. The padding is
    // cleared because earlier, longer lines leave their bytes there.
    buffer_.resize(doc.size() + simdjson::SIMDJSON_PADDING);
    if (!doc.empty()) std::memcpy(buffer_.data(), doc.data(), doc.size());
    std::memset(buffer_.data() + doc.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser_.parse(reinterpret_cast<const std::uint8_t*>(buffer_.data()), doc.size(), false);
  };
  auto result = attempt(text);
  // The rewrite costs a full copy, so it waits for a number error. A malformed number such as 01
  // also comes here, but nothing is widened and the first refusal stands. The local string may end
  // with this function because simdjson keeps decoded strings in the parser.
  if (result.error() == simdjson::NUMBER_ERROR) {
    std::string widened;
    if (widen_long_integers(text, widened)) result = attempt(widened);
  }
  if (result.error()) return std::nullopt;
  return result.value_unsafe();
}

DocumentParser::DocumentParser() {
  // One level less than the limit: base::parse_json refuses a document nested kJsonMaxDepth deep.
  if (parser_.allocate(4096, base::kJsonMaxDepth - 1) != simdjson::SUCCESS) throw std::bad_alloc();
}

std::optional<simdjson::dom::element> DocumentParser::fast(std::string_view text) {
  // Copied into the parser's padded buffer; a byte-order mark, a number out of range and any
  // other refusal go to base::parse_json.
  if (text.size() > parser_.capacity() && parser_.allocate(text.size(), base::kJsonMaxDepth - 1) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  auto result = parser_.parse(text.data(), text.size(), true);
  if (result.error()) return std::nullopt;
  return result.value_unsafe();
}

JsonValue DocumentParser::parse(std::string_view text) {
  if (auto element = fast(text)) return to_json(*element);
  return base::parse_json(text);
}

JsonValue kept_members(simdjson::dom::element object, std::span<const std::string_view> keys) {
  // Null marks a value that is not an object; an object with none of the keys gives an empty
  // object instead.
  if (object.type() != simdjson::dom::element_type::OBJECT) return JsonValue(nullptr);
  JsonValue out = JsonValue::object();
  auto& map = out.get_ref<JsonValue::object_t&>();
  const simdjson::dom::object fields = object.get_object().value_unsafe();
  for (auto field : fields) {
    if (std::find(keys.begin(), keys.end(), field.key) != keys.end()) {
      map.insert_or_assign(std::string(field.key), to_json(field.value));
    }
  }
  return out;
}

std::optional<simdjson::dom::element> member(simdjson::dom::element object, std::string_view key) {
  if (object.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  std::optional<simdjson::dom::element> found;
  const simdjson::dom::object fields = object.get_object().value_unsafe();
  for (auto field : fields) {
    // The first byte first: most names differ there, and it spares a call to compare the rest.
    if (field.key.size() == key.size() && (key.empty() || field.key[0] == key[0]) && field.key == key) {
      // The scan goes on after a match, so {"a":1,"a":2} gives 2, as to_json would.
      found = field.value;
    }
  }
  return found;
}

std::optional<simdjson::dom::element> object_member(simdjson::dom::element object, std::string_view key) {
  auto m = member(object, key);
  // The kind is tested on the last of repeated names only: {"a":{},"a":1} gives nothing, although
  // an earlier member was an object.
  if (!m || m->type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  return m;
}

std::optional<std::string_view> text_member(simdjson::dom::element object, std::string_view key) {
  auto m = member(object, key);
  if (!m || m->type() != simdjson::dom::element_type::STRING) return std::nullopt;
  // The view points into the parser's memory and must be copied to outlive the next parse.
  return m->get_string().value_unsafe();
}

bool text_member_is(simdjson::dom::element object, std::string_view key, std::string_view expected) {
  // A missing member is an empty optional, which differs from every text, so it does not match
  // even when expected is empty.
  return text_member(object, key) == expected;
}

std::optional<std::uint64_t> whole_number(std::optional<simdjson::dom::element> v) {
  if (!v) return std::nullopt;
  // simdjson uses UINT64 only for values above the signed range, so small numbers arrive as INT64
  // and both kinds are needed. -1 and 3.0 give nothing.
  if (v->type() == simdjson::dom::element_type::UINT64) return v->get_uint64().value_unsafe();
  if (v->type() == simdjson::dom::element_type::INT64) {
    const std::int64_t n = v->get_int64().value_unsafe();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

bool has_unicode_escape(std::string_view text) {
  const char* end = text.data() + text.size();
  // The step of two passes over the escaped character too. Without it, an escaped backslash
  // followed by a plain u would count as a unicode escape.
  for (const char* p = text.data(); p < end; p += 2) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return false;
    if (p + 1 < end && p[1] == 'u') return true;
  }
  return false;
}

std::optional<std::size_t> appended_utf8_length(std::string_view text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return text.size();
  std::size_t cut = text.size();
  // An unfinished character has at most three of its four bytes, so three steps back are enough.
  // For abc followed by E2 82, cut goes from 5 to 4 to 3 and stops at the lead byte E2; the tail
  // is unfinished, abc is valid, and the result is 3.
  for (std::size_t back = 0; back < 3 && cut > 0; ++back) {
    unsigned char c = static_cast<unsigned char>(text[cut - 1]);
    --cut;
    if ((c & 0xC0) != 0x80) break;  // reached the lead byte (or an ASCII byte)
  }
  auto fault = base::find_utf8_fault(text.substr(cut));
  // A fault without a length is a character broken off by the end of the text, not a wrong byte.
  // The part before the cut is validated as well, since the first check does not tell where it
  // failed.
  if (fault && !fault->error_len && fault->valid_up_to == 0 &&
      simdjson::validate_utf8(text.data(), cut)) {
    return cut;
  }
  return std::nullopt;
}

// Recurses once per nesting level, so the depth limit given to the parser also bounds the stack
// used here. Signed, unsigned and floating point numbers keep their kind.
JsonValue to_json(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      JsonValue out = JsonValue::object();
      auto& map = out.get_ref<JsonValue::object_t&>();
      simdjson::dom::object obj = value.get_object().value_unsafe();
      for (auto field : obj) {
        map.insert_or_assign(std::string(field.key), to_json(field.value));
      }
      return out;
    }
    case element_type::ARRAY: {
      JsonValue out = JsonValue::array();
      auto& arr = out.get_ref<JsonValue::array_t&>();
      simdjson::dom::array items = value.get_array().value_unsafe();
      for (auto item : items) arr.push_back(to_json(item));
      return out;
    }
    case element_type::STRING:
      return JsonValue(std::string(value.get_string().value_unsafe()));
    case element_type::INT64:
      return JsonValue(value.get_int64().value_unsafe());
    case element_type::UINT64:
      return JsonValue(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return JsonValue(value.get_double().value_unsafe());
    case element_type::BOOL:
      return JsonValue(value.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return JsonValue(nullptr);
  }
  return JsonValue(nullptr);
}

}  // namespace torvel::coding_agents::json_lines
