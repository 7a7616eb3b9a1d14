#include "app/crash/scrub.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace torvel::app::crash {
namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t token_run(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_token_char(s[j])) ++j;
  return j - i;
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a percent-escape "%XX" at `at` encodes, or -1.
int escaped_byte(std::string_view s, std::size_t at) {
  if (at + 2 >= s.size() || s[at] != '%') return -1;
  const int hi = hex_value(s[at + 1]), lo = hex_value(s[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Characters a credential may hold, up to the next separator.
bool is_credential_char(char c) {
  return static_cast<unsigned char>(c) > ' ' && c != '&' && c != '"' && c != '\'' && c != ',' && c != ';' &&
         c != ')' && c != ']' && c != '}' && c != '>';
}

// The end of the credential starting at `i`; a sentence's closing punctuation is not part of it.
std::size_t credential_end(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_credential_char(s[j])) ++j;
  while (j > i && std::string_view(".:!?").find(s[j - 1]) != std::string_view::npos) --j;
  return j;
}

// A key whose value is a secret: one of its parts (split at "_" and "-") names one, in any case,
// so "api_key", "X-Auth-Token" and "session_id" count, and "monkey" or "author" do not.
enum class SecretKey { kNone, kPassword, kAuthorization, kOther };

SecretKey secret_key(std::string_view key) {
  SecretKey found = SecretKey::kNone;
  while (!key.empty() && found == SecretKey::kNone) {
    const std::size_t cut = std::min(key.find_first_of("_-"), key.size());
    const std::string part = base::ascii_lower(key.substr(0, cut));
    if (part == "password") {
      found = SecretKey::kPassword;
    } else if (part == "authorization") {
      found = SecretKey::kAuthorization;
    } else if (part == "secret" || part == "token" || part == "apikey" || part == "key" || part == "auth" ||
               part == "session") {
      found = SecretKey::kOther;
    }
    key.remove_prefix(std::min(cut + 1, key.size()));
  }
  return found;
}

// "key=value" in a query string or form, "Key: value" in a header: the value after a secret key
// as "[token]" ("[password]" for passwords); an authorization header keeps its scheme ("Basic").
// Called at the start of a word; the length taken from `s` into `out`, or 0.
std::size_t scrub_key_value(std::string_view s, std::size_t i, std::string& out) {
  const std::size_t key_end = i + token_run(s, i);
  if (key_end >= s.size() || (s[key_end] != '=' && s[key_end] != ':')) return 0;
  const SecretKey kind = secret_key(s.substr(i, key_end - i));
  if (kind == SecretKey::kNone) return 0;
  std::size_t j = key_end + 1;
  if (s[key_end] == ':')
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
  if (kind == SecretKey::kAuthorization && s[key_end] == ':') {
    std::size_t scheme = j;
    while (scheme < s.size() && ((s[scheme] >= 'A' && s[scheme] <= 'Z') || (s[scheme] >= 'a' && s[scheme] <= 'z')))
      ++scheme;
    if (scheme > j && scheme < s.size() && s[scheme] == ' ') {
      j = scheme;
      while (j < s.size() && s[j] == ' ') ++j;
    }
  }
  const std::size_t end = credential_end(s, j);
  if (end == j || s[j] == '[') return 0;  // nothing, or a value replaced already ("[password]")
  out.append(s.substr(i, j - i)).append(kind == SecretKey::kPassword ? "[password]" : "[token]");
  return end - i;
}

// The length of a standalone token starting at `i` (a word boundary), or 0.
std::size_t standalone_token(std::string_view s, std::size_t i) {
  if (s.substr(i).starts_with("eyJ")) {
    std::size_t j = i, parts = 0;
    for (;;) {
      const std::size_t n = token_run(s, j);
      if (n == 0) break;
      ++parts;
      j += n;
      if (parts == 3 || j >= s.size() || s[j] != '.') break;
      ++j;
    }
    if (parts == 3) return j - i;
  }
  const std::size_t n = token_run(s, i);
  if (n < 40) return 0;
  bool upper = false, lower = false, digit = false;
  for (char c : s.substr(i, n)) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return upper && lower && digit ? n : 0;
}

// The length of `what` spelled at `at`, each of its bytes as itself or percent-encoded (either
// case of hex digits, as a path travels in a URL), or 0.
std::size_t spelled_at(std::string_view text, std::size_t at, std::string_view what) {
  std::size_t j = at;
  for (const char c : what) {
    if (j < text.size() && text[j] == c) {
      ++j;
    } else if (escaped_byte(text, j) == static_cast<unsigned char>(c)) {
      j += 3;
    } else {
      return 0;
    }
  }
  return j - at;
}

// Whether a letter or digit ends at `at` (exclusive) or starts there; an escape counts as the
// byte it encodes. Bytes of other scripts are no letters here: a name beside them still goes.
bool letter_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const int escaped = at >= 3 ? escaped_byte(text, at - 3) : -1;
  return is_alnum(escaped >= 0 ? static_cast<char>(escaped) : text[at - 1]);
}
bool letter_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const int escaped = escaped_byte(text, at);
  return is_alnum(escaped >= 0 ? static_cast<char>(escaped) : text[at]);
}

// `text` with every spelling of `what` replaced; `bounded`: only where no letter or digit joins it.
std::string replace_spelled(std::string_view text, std::string_view what, std::string_view with, bool bounded) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = spelled_at(text, at, what);
    if (n == 0 || (bounded && (letter_before(text, at) || letter_at(text, at + n)))) {
      ++at;
      continue;
    }
    out.append(text.substr(from, at - from)).append(with);
    at += n;
    from = at;
  }
  out.append(text.substr(from));
  return out;
}

struct Private {
  std::string_view profile_dir;  // without its trailing "/": "/home/ann/" and "/home/ann" alike
  std::string_view user_name;
};

std::string scrub_text(std::string text, const Private& p) {
  if (p.profile_dir.size() >= 2) text = replace_spelled(text, p.profile_dir, "~", false);
  if (p.user_name.size() >= 2) text = replace_spelled(text, p.user_name, "[user]", true);
  return scrub_tokens(scrub_url_passwords(text));
}

// Every string value below `value`, at any depth; the names of members are the event's own.
void scrub_all(base::OrderedJson& value, const Private& p) {
  if (value.is_string()) {
    value = scrub_text(value.get<std::string>(), p);
  } else if (value.is_object() || value.is_array()) {
    for (auto& member : value) scrub_all(member, p);
  }
}

}  // namespace

std::string scrub_tokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    constexpr std::string_view kBearer = "bearer ";
    if (base::starts_with_ascii_ci(s.substr(i), kBearer)) {
      if (const std::size_t end = credential_end(s, i + kBearer.size()); end > i + kBearer.size()) {
        out.append(s.substr(i, kBearer.size())).append("[token]");
        i = end;
        continue;
      }
    }
    // Only at the start of a word: the tail of a longer word is never taken for a key or a token.
    if (is_token_char(s[i]) && (i == 0 || !is_token_char(s[i - 1]))) {
      if (const std::size_t n = scrub_key_value(s, i, out); n > 0) {
        i += n;
        continue;
      }
      if (const std::size_t n = standalone_token(s, i); n > 0) {
        out.append("[token]");
        i += n;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string scrub_url_passwords(std::string_view s) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t scheme = s.find("://"); scheme != std::string_view::npos; scheme = s.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    if (start < from) continue;
    std::size_t end = start;
    while (end < s.size() && static_cast<unsigned char>(s[end]) > ' ' &&
           std::string_view("/?#\"'<>").find(s[end]) == std::string_view::npos)
      ++end;
    const std::string_view authority = s.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) continue;
    out.append(s.substr(from, start + colon + 1 - from)).append("[password]");
    from = start + at;
  }
  out.append(s.substr(from));
  return out;
}

void scrub_crash_event(base::OrderedJson& event, const std::optional<std::string>& profile_dir,
                       const std::optional<std::string>& user_name) {
  event.erase("server_name");
  std::string_view home = profile_dir ? std::string_view(*profile_dir) : std::string_view();
  while (home.ends_with('/')) home.remove_suffix(1);
  scrub_all(event, Private{home, user_name ? std::string_view(*user_name) : std::string_view()});
}

}  // namespace torvel::app::crash
