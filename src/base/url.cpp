#include "base/url.hpp"

#include "base/icu_library.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace torvel::base {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-encode sets, as predicates over a byte. Non-ASCII bytes are always encoded.
enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kForm };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::kForm:
      return !(is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_');
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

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

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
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
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_value(ch);
    else if (radix == 10 && is_digit(ch)) d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
    else return std::nullopt;
    v = v * radix + d;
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

std::optional<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    std::string out;
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
      append_encoded(out, static_cast<unsigned char>(c), EncodeSet::kC0);
    }
    return out;
  }
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string low;
  for (char c : s) low += lower(c);
  return low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

}  // namespace

// The basic URL parser of the standard, without state overrides.
class UrlParser {
 public:
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost, kPort,
    kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };

  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::optional<Url> run();

 private:
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  int c() const { return at(p_); }
  std::string_view remaining() const {
    return p_ + 1 <= in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path() {
    auto& segs = url_.segments_;
    if (url_.scheme_ == "file" && segs.size() == 1 && windows_drive_letter(segs[0], true)) return;
    if (!segs.empty()) segs.pop_back();
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  std::size_t p_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

std::optional<Url> UrlParser::run() {
  State state = State::kSchemeStart;
  for (;; ++p_) {
    const int ch = c();
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(ch)) {
          buffer_ += lower(static_cast<char>(ch));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p_;
        }
        break;

      case State::kScheme:
        if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
          buffer_ += lower(static_cast<char>(ch));
        } else if (ch == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state = State::kFile;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::kNoScheme;
          p_ = static_cast<std::size_t>(-1);
        }
        break;

      case State::kNoScheme:
        if (!base_ || (base_->opaque_path_ && ch != '#')) return std::nullopt;
        if (base_->opaque_path_ && ch == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::kFragment;
        } else if (base_->scheme_ != "file") {
          state = State::kRelative;
          --p_;
        } else {
          state = State::kFile;
          --p_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (ch == '/' && at(p_ + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::kRelative;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        if (ch == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kRelative:
        url_.scheme_ = base_->scheme_;
        if (ch == '/') {
          state = State::kRelativeSlash;
        } else if (special() && ch == '\\') {
          state = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (ch == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (ch != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::kPath;
            --p_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (ch == '/' || ch == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (ch == '/') {
          state = State::kAuthority;
        } else {
          copy_authority_from_base();
          state = State::kPath;
          --p_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (ch == '/' && at(p_ + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (ch != '/' && ch != '\\') {
          state = State::kAuthority;
          --p_;
        }
        break;

      case State::kAuthority:
        if (ch == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                           EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::nullopt;
          p_ -= buffer_.size() + 1;
          buffer_.clear();
          state = State::kHost;
        } else {
          buffer_ += static_cast<char>(ch);
        }
        break;

      case State::kHost:
        if (ch == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::nullopt;
          auto host = parse_host(buffer_, !special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::kPort;
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          --p_;
          if (special() && buffer_.empty()) return std::nullopt;
          auto host = parse_host(buffer_, !special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::kPathStart;
        } else {
          if (ch == '[') inside_brackets_ = true;
          if (ch == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(ch);
        }
        break;

      case State::kPort:
        if (is_digit(ch)) {
          buffer_ += static_cast<char>(ch);
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + (d - '0');
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state = State::kPathStart;
          --p_;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        url_.scheme_ = "file";
        url_.host_ = std::string();
        if (ch == '/' || ch == '\\') {
          state = State::kFileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (ch == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (ch != kEof) {
            url_.query_.reset();
            if (!starts_with_drive_letter(std::string_view(in_).substr(p_))) shorten_path();
            else url_.segments_.clear();
            state = State::kPath;
            --p_;
          }
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (ch == '/' || ch == '\\') {
          state = State::kFileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_drive_letter(std::string_view(in_).substr(p_)) && !base_->segments_.empty() &&
                windows_drive_letter(base_->segments_[0], true))
              url_.segments_.push_back(base_->segments_[0]);
          }
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileHost:
        if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --p_;
          if (windows_drive_letter(buffer_)) {
            state = State::kPath;
          } else if (buffer_.empty()) {
            url_.host_ = std::string();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer_.clear();
            state = State::kPathStart;
          }
        } else {
          buffer_ += static_cast<char>(ch);
        }
        break;

      case State::kPathStart:
        if (special()) {
          state = State::kPath;
          if (ch != '/' && ch != '\\') --p_;
        } else if (ch == '?') {
          url_.query_ = std::string();
          state = State::kQuery;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state = State::kFragment;
        } else if (ch != kEof) {
          state = State::kPath;
          if (ch != '/') --p_;
        }
        break;

      case State::kPath:
        if (ch == kEof || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
          const bool slash = ch == '/' || (special() && ch == '\\');
          if (double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (single_dot(buffer_) && !slash) {
            url_.segments_.emplace_back();
          } else if (!single_dot(buffer_)) {
            if (url_.scheme_ == "file" && url_.segments_.empty() && windows_drive_letter(buffer_))
              buffer_[1] = ':';
            url_.segments_.push_back(buffer_);
          }
          buffer_.clear();
          if (ch == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(ch), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (ch == '?') {
          url_.query_ = std::string();
          state = State::kQuery;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state = State::kFragment;
        } else if (ch != kEof) {
          append_encoded(url_.opaque_, static_cast<unsigned char>(ch), EncodeSet::kC0);
        }
        break;

      case State::kQuery:
        if (ch == '#' || ch == kEof) {
          for (char b : buffer_)
            append_encoded(*url_.query_, static_cast<unsigned char>(b),
                           special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer_.clear();
          if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          buffer_ += static_cast<char>(ch);
        }
        break;

      case State::kFragment:
        if (ch != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(ch), EncodeSet::kFragment);
        break;
    }
    // The pointer, not the code point just read, decides: a state may have stepped back.
    if (p_ != static_cast<std::size_t>(-1) && p_ >= in_.size()) break;
  }
  url_.serialize();
  return std::move(url_);
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  if (!is_valid_utf8(input)) return std::nullopt;
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string cleaned;
  cleaned.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned += input[i];
  return UrlParser(std::move(cleaned), base).run();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& s : segments_) {
    out += '/';
    out += s;
  }
  return out;
}

void Url::set_root_path() {
  if (opaque_path_) return;
  segments_.assign(1, std::string());
  serialize();
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_.value_or("");
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

void Url::serialize() {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto put = [&out](const std::string& s) {
    for (char c : s) {
      if (c == ' ') out += '+';
      else append_encoded(out, static_cast<unsigned char>(c), EncodeSet::kForm);
    }
  };
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    put(name);
    out += '=';
    put(value);
  }
  return out;
}

bool host_eq(const Url& a, const Url& b) { return a.host() && b.host() && *a.host() == *b.host(); }

}  // namespace torvel::base
