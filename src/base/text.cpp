/*
 * Checks, repairs, cuts, trims and compares UTF-8 held in plain byte strings. One strict scanner
 * locates the first invalid place, and both validation and lossy conversion are built on it;
 * trimming uses a separate decoder that handles one character at a time. The counting and cutting
 * functions only tell continuation bytes from the rest, so they depend on valid input. Functions
 * that return a view point into the caller's text, which must outlive the result.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace torvel::base {

namespace {

// char may be signed, so without the cast a byte such as 0xC3 would compare as negative.
inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of the maximal invalid
// subpart there (0 = the text ends inside a sequence that could still be completed).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  unsigned char b0 = byte_at(s, i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte ever has a narrower range; later ones use the full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 can never start a sequence.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = 0;
      return 0;
    }
    unsigned char b = byte_at(s, i + k);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      // The offending byte is not part of the fault, as it may start a character itself: E2 82 41
      // gives 2, and scanning can resume at 41.
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the bulk of most texts, eight bytes at a time.
    while (i + 8 <= s.size()) {
      // Any set high bit in the word means a non-ASCII byte among the eight; the code below then
      // advances singly to reach it. memcpy permits the load at any alignment.
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080u) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (byte_at(s, i) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      Utf8Fault fault{i, std::nullopt};
      if (bad != 0) fault.error_len = bad;
      return fault;
    }
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !find_utf8_fault(s).has_value(); }

// Alternates between copying a valid prefix and replacing one fault. For 61 E2 82 7A the prefix is
// 1 byte and the fault 2, so "a" and U+FFFD are appended and the scan restarts at "z".
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto fault = find_utf8_fault(s);
    if (!fault) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!fault->error_len) break;  // an incomplete sequence at the end is one subpart
    s.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
  return out;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Each scalar has exactly one byte that is not of the form 10xxxxxx, so counting those counts
    // scalars.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Looks at the first byte that would be cut off: while it is a continuation byte, the cut would
  // split a character. For 61 C3 A9 and a limit of 2, the end moves from 2 to 1 and "a" remains.
  std::size_t end = max_bytes;
  while (end > 0 && (byte_at(s, end) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view cut_to_scalars(std::string_view s, std::size_t max_scalars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((byte_at(s, i) & 0xC0) != 0x80) {
      // The cut waits for the start of the next scalar, so the last one kept retains its
      // continuation bytes.
      if (seen == max_scalars) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The text must not be empty, as the first byte is read unconditionally.
Decoded decode_utf8(std::string_view s) {
  constexpr Decoded kInvalid{0xFFFD, 1};
  unsigned char b0 = byte_at(s, 0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2 || b0 > 0xF4) return kInvalid;
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (s.size() < n) return kInvalid;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // C3 A9 gives 3, then (3 << 6) | 0x29 = U+00E9.
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte_at(s, k) & 0xC0) != 0x80) return kInvalid;
    c = (c << 6) | (byte_at(s, k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not scalars.
  constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length, so E0 80 80, which decodes to 0, is rejected for being below 0x800.
  if (c < kMin[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return kInvalid;
  return {c, n};
}

// The value is not checked, so the caller must pass a real scalar. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    Decoded d = decode_utf8(s);
    // Invalid bytes decode to U+FFFD, which is not white space, so trimming stops at them.
    if (!is_unicode_white_space(d.scalar)) break;
    s.remove_prefix(d.length);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (byte_at(s, start) & 0xC0) == 0x80) --start;
    Decoded d = decode_utf8(s.substr(start));
    // The decoded character must reach exactly to the end. A space followed by a stray 0x80
    // decodes with length 1 where 2 bytes remain, so nothing is removed.
    if (d.length != s.size() - start || !is_unicode_white_space(d.scalar)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::optional<std::string> non_blank(std::string_view s) {
  std::string_view t = trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // With equal lengths, a prefix match covers the whole text.
  return starts_with_ascii_ci(a, b);
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // Bytes of multi-byte characters are outside A-Z and compare unchanged, independent of the
  // locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace torvel::base
