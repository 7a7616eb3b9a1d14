#include "app/crash/scrub.hpp"

#include "base/text.hpp"

namespace torvel::app::crash {
namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Characters a credential after "Bearer " or "access_token=" may hold, up to the next separator.
bool is_credential_char(char c) {
  return static_cast<unsigned char>(c) > ' ' && c != '&' && c != '"' && c != '\'' && c != ',' && c != ';' &&
         c != ')' && c != ']' && c != '}' && c != '>';
}

std::size_t token_run(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_token_char(s[j])) ++j;
  return j - i;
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

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
    out.append(text.substr(from, at - from));
    out.append(with);
  }
  out.append(text.substr(from));
  return out;
}

// `text` with every whole-word `word` replaced.
std::string replace_word(std::string_view text, std::string_view word, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at > 0 && is_token_char(text[at - 1])) || (end < text.size() && is_token_char(text[end]))) continue;
    out.append(text.substr(from, at - from)).append(with);
    from = end;
    at = end - 1;
  }
  out.append(text.substr(from));
  return out;
}

struct Private {
  const std::optional<std::string>& profile_dir;
  const std::optional<std::string>& user_name;
};

std::string scrub_text(std::string text, const Private& p) {
  if (p.profile_dir && p.profile_dir->size() >= 2) text = replace_all(text, *p.profile_dir, "~");
  if (p.user_name && p.user_name->size() >= 2) text = replace_word(text, *p.user_name, "[user]");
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
    bool replaced = false;
    for (std::string_view prefix : {std::string_view("bearer "), std::string_view("access_token=")}) {
      if (!base::starts_with_ascii_ci(s.substr(i), prefix)) continue;
      std::size_t j = i + prefix.size();
      while (j < s.size() && is_credential_char(s[j])) ++j;
      if (j == i + prefix.size()) continue;
      out.append(s.substr(i, prefix.size())).append("[token]");
      i = j;
      replaced = true;
      break;
    }
    if (replaced) continue;
    // Only at the start of a word: the tail of a longer word is never taken for a token.
    if (is_token_char(s[i]) && (i == 0 || !is_token_char(s[i - 1]))) {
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
  scrub_all(event, Private{profile_dir, user_name});
}

}  // namespace torvel::app::crash
