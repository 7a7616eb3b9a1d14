#pragma once
// UTF-8 text helpers: validation, lossy conversion, cuts on character boundaries, the Unicode
// White_Space trim and ASCII case folding. Texts are std::string / std::string_view of UTF-8 bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::base {

// Where a byte string stops being valid UTF-8.
struct Utf8Fault {
  std::size_t valid_up_to = 0;  // length of the valid prefix
  // Length of the invalid sequence at `valid_up_to`; absent when the text ends inside a sequence
  // that more bytes could still complete.
  std::optional<std::size_t> error_len;
};

// Absent when `s` is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Valid UTF-8, with U+FFFD in place of each maximal invalid subpart.
std::string utf8_lossy(std::string_view s);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view s);

// The longest prefix of valid UTF-8 text that is at most `max_bytes` long and ends on a character
// boundary.
std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes);
// The first `max_scalars` Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string_view cut_to_scalars(std::string_view s, std::size_t max_scalars);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes characters with the White_Space property at the ends of valid UTF-8 text.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Empty after trim.
bool is_blank(std::string_view s);
// The trimmed text, absent when blank.
std::optional<std::string> non_blank(std::string_view s);

// A-Z to a-z, every other byte unchanged.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// Decodes the scalar value at the start of the text and returns it with its length; a byte that
// does not start a complete, valid sequence gives U+FFFD with length 1.
struct Decoded {
  char32_t scalar;
  std::size_t length;
};
Decoded decode_utf8(std::string_view s);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// The line of `text` that starts at `pos`, without its "\n" and a "\r" before that; `pos` moves
// past it. Call while `pos < text.size()`.
inline std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t nl = text.find('\n', pos);
  const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(pos, end - pos);
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace torvel::base
