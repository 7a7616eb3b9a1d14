/*
 * Turns the host part of a URL into its canonical text, or into nothing when it is not valid.
 * parse_host picks a route: a bracketed IPv6 address, a host of a non-special scheme that is only
 * checked and encoded, or a domain. A domain is percent-decoded, checked as UTF-8, lower-cased or
 * passed through ICU, checked for forbidden characters, and only then tested for being an IPv4
 * address. Each step works on the result of the one before, so their order must stay.
 */
#include "base/detail/url_parts.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/icu_library.hpp"
#include "base/text.hpp"

namespace torvel::base::url_detail {
namespace {

// A '%' without two hex digits after it is kept as it is, and forbidden_domain then refuses it.
// Decoding is done once: "%2541" becomes "%41", which is refused too.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- IPv4 ----------------------------------------------------------------------------------

// One dotted part: decimal, 0x hex or 0 octal. Nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has nothing left after its prefix and counts as 0. A lone "0" never loses a prefix
  // and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_value(ch);
    else if (radix == 10 && is_digit(ch)) d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
    else return std::nullopt;
    v = v * radix + d;
    // The cap, just under 2^40, lies above the largest limit in parse_ipv4, 2^32, so the number is
    // still refused there; 16 times the cap still fits in 64 bits.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: already too large
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return is_hex(c); });
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier parts leave. "192.168.257" has three parts, so
  // the limit is 1 << 16 and the sum 257 + (192 << 24) + (168 << 16) is written as 192.168.1.1.
  // One to four parts get here, which keeps the shift between 8 and 32.
  const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((addr >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> addr{};
  // `piece` is the next slot to fill and `compress` the slot after the "::", or -1 when there was
  // none. A "::" takes up a slot itself, as it stands for at least one zero piece.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    addr[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after the "::" to the end and leaves zeros in between. For "::1", compress
    // is 1 and piece is 2, so a single swap takes addr[1] to addr[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise with the first longest run of two or more zero pieces compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (addr[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && addr[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && addr[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // In the middle, the piece before has already written one colon, so one more completes the
      // "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = addr[i];
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains -------------------------------------------------------------------------------

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    std::string low;
    low.reserve(domain.size());
    for (char c : domain) low += lower(c);
    // Labels that are already Punycode still go through IDNA to be validated.
    bool punycode = low.rfind("xn--", 0) == 0 || low.find(".xn--") != std::string::npos;
    if (!punycode) return low;
  }
  const IcuLibrary& icu = icu_library();
  UErrorCode status = U_ZERO_ERROR;
  // Opened for the first domain that needs it and then kept. A failed open leaves null here, so
  // later calls fail as well without trying again.
  static UIDNA* idna = icu.idna_open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                               UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                           &status);
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = icu.idna_name_to_ascii_utf8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow `n` is the length needed. The status must be cleared before the second call,
    // since ICU does nothing when handed a failing one.
    out.assign(n, '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = icu.idna_name_to_ascii_utf8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // The URL standard turns off hyphen checks and DNS length limits.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(n);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" is refused here, so the length below cannot wrap around; "[]" gives an empty
    // text, which parse_ipv6 refuses.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    std::string out;
    for (char c : input) {
      // Percent signs pass undecoded, and no IPv4 test follows: "1.2.3" stays as written.
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
      append_encoded(out, static_cast<unsigned char>(c), EncodeSet::kC0);
    }
    return out;
  }
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked after decoding and mapping, as both can bring in forbidden characters: "a%2Fb" has
  // become "a/b" by now.
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace torvel::base::url_detail
