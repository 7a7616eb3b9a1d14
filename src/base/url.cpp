/*
 * Parses URL text, optionally against a base, into separate components and rebuilds the normalized
 * text from them. Url::parse validates and trims the input, then a state machine walks it byte by
 * byte, with an end marker standing in for the byte after the last one. Components are
 * percent-encoded as they are stored, and an unacceptable input ends the walk with an empty
 * optional. The full text is a cached copy of the components, so code that changes a component
 * must serialize again.
 */
#include "base/url.hpp"

#include "base/detail/url_parts.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace torvel::base {
namespace {

using namespace url_detail;

// Accepts "C:" and "C|", or only the colon form when `normalized_only` is set. Path segments are
// stored with the colon, so tests on stored segments use the strict form.
bool windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The letter pair must end the text or be followed by a separator: "C:/x" and "C|" count, "C:x"
// does not.
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Percent-encoded dots count as dots, so "%2E." climbs a level just as ".." does.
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
  // A state that does not consume its byte steps p_ back, and the loop's increment then hands the
  // same byte to the next state.
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost, kPort,
    kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };

  // `base` may be null. It is borrowed, not copied, and must stay alive until run returns.
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::optional<Url> run();

 private:
  // The cast keeps bytes from 0x80 up positive; a plain char may be signed.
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
  // Needs a base; the states that call it are reached only with one.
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
  // Collects the current token. It is mostly cleared when a state is left, but kFileHost hands a
  // drive letter over to kPath in it.
  std::string buffer_;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

// Call once per parser: the result is moved out, and the position and flags are not reset.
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
            // With no slash after the colon, as in "mailto:x", the rest is kept as one string
            // instead of segments.
            url_.opaque_path_ = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::kNoScheme;
          // The text was no scheme after all, as in "img/a.png". The increment wraps this value to
          // 0, so reading restarts at the first byte.
          p_ = static_cast<std::size_t>(-1);
        }
        break;

      case State::kNoScheme:
        // Relative text needs a base, and a base with an opaque path can only have its fragment
        // replaced.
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
        // The scheme has to be set first, because special() reads it in the tests below.
        url_.scheme_ = base_->scheme_;
        if (ch == '/') {
          state = State::kRelativeSlash;
        } else if (special() && ch == '\\') {
          state = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          // Empty input keeps the base's path and query. "?q" replaces the query only, while "c"
          // against /a/b?x drops the query and the last segment, giving /a/c.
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
          // The base's segments are not copied, so the path starts again from the root.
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
          // Missing slashes are tolerated for special schemes: the byte is read again in the next
          // state, which also skips surplus slashes and backslashes.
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
          // An earlier @ turned out to belong to the credentials, so it goes back in encoded form;
          // only the last @ separates them from the host.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // Only the first colon splits name from password; later ones are part of the password.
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
        // Colons inside brackets belong to an IPv6 address; in "[::1]:8080" only the last one
        // starts the port.
        if (ch == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::nullopt;
          auto host = parse_host(buffer_, !special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::kPort;
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          --p_;
          // Special schemes need a host; for the others an empty one is passed on to parse_host.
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
              // Testing after each digit keeps the number small enough that a long digit string
              // cannot overflow it.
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
            // A file URL on localhost is the same as one without a host, so both are stored with
            // an empty host.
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
            // A final dot segment leaves a trailing slash: /a/b/.. becomes /a/. When a slash
            // follows, the next segment supplies that ending itself.
            if (!slash) url_.segments_.emplace_back();
          } else if (single_dot(buffer_) && !slash) {
            url_.segments_.emplace_back();
          } else if (!single_dot(buffer_)) {
            // Only the first segment of a file path can be a drive, and "C|" is stored as "C:".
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
          // The query is gathered raw and encoded at its end, with a set that depends on the
          // scheme. Each transition into this state sets query_ first, so the dereference is valid
          // and a bare "?" stays distinct from no query.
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
        // Each way into this state has already given fragment_ a value; the end of input adds
        // nothing.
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
  // The parser works on single bytes, so malformed UTF-8 is refused before it starts.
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

// Matches lower case only, which is how the parser stores schemes. Schemes not listed, such as
// file, have no default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

// Each segment brings its own leading slash: no segments give an empty path, one empty segment
// gives "/", and "a" plus an empty one gives "/a/".
std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& s : segments_) {
    out += '/';
    out += s;
  }
  return out;
}

// Query and fragment stay; an opaque path is left unchanged. The text must be rebuilt because it
// is stored separately.
void Url::set_root_path() {
  if (opaque_path_) return;
  segments_.assign(1, std::string());
  serialize();
}

// Credentials and path are left out. Default ports were dropped in parsing, so URLs that differ
// only in spelling out the default give the same text. Other schemes yield the word "null".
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
    // A password without a user name is still written, as ":p@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without a host, a path starting with an empty segment would print as "//x" and be read back
    // as an authority. The "/." prefix prevents that and disappears when parsed again.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

// Keeps the order of the pairs and any duplicates; the pair "a b", "c" becomes a+b=c.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto put = [&out](const std::string& s) {
    for (char c : s) {
      if (c == ' ') out += '+';
      else append_encoded(out, static_cast<unsigned char>(c), EncodeSet::kForm);
    }
  };
  for (const auto& [name, value] : pairs) {
    // Even a pair of empty strings writes "=", so empty output reliably marks the first pair.
    if (!out.empty()) out += '&';
    put(name);
    out += '=';
    put(value);
  }
  return out;
}

// Two absent hosts are not equal, though two present but empty ones are. Scheme and port play no
// part.
bool host_eq(const Url& a, const Url& b) { return a.host() && b.host() && *a.host() == *b.host(); }

}  // namespace torvel::base
