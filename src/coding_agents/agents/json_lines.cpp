#include "coding_agents/agents/json_lines.hpp"

#include <cstring>
#include <new>

namespace torvel::coding_agents::json_lines {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the digits (no sign, no leading zero) fit a signed (negative) or unsigned 64-bit integer.
bool fits_64_bits(std::string_view digits, bool negative) {
  std::string_view limit = negative ? std::string_view("9223372036854775808") : std::string_view("18446744073709551615");
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

// Rewrites every integer literal outside strings that does not fit 64 bits into a fraction
// ("123...0" becomes "123...0.0") so that it reads as a floating point number. Returns false
// when nothing needed rewriting.
bool widen_long_integers(std::string_view in, std::string& out) {
  out.clear();
  bool changed = false;
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '"') {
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
    if (doc.data() == text.data() && readable_after >= simdjson::SIMDJSON_PADDING) {
      return parser_.parse(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size(), false);
    }
    buffer_.resize(doc.size() + simdjson::SIMDJSON_PADDING);
    if (!doc.empty()) std::memcpy(buffer_.data(), doc.data(), doc.size());
    std::memset(buffer_.data() + doc.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser_.parse(reinterpret_cast<const std::uint8_t*>(buffer_.data()), doc.size(), false);
  };
  auto result = attempt(text);
  if (result.error() == simdjson::NUMBER_ERROR) {
    std::string widened;
    if (widen_long_integers(text, widened)) result = attempt(widened);
  }
  if (result.error()) return std::nullopt;
  return result.value_unsafe();
}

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
