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

void scrub_text(base::OrderedJson& value, const std::optional<std::string>& profile_dir) {
  if (!value.is_string()) return;
  std::string text = value.get<std::string>();
  if (profile_dir && profile_dir->size() >= 2) text = replace_all(text, *profile_dir, "~");
  value = scrub_tokens(text);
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

void scrub_crash_event(base::OrderedJson& event, const std::optional<std::string>& profile_dir) {
  event.erase("server_name");
  if (auto it = event.find("message"); it != event.end()) {
    if (it->is_object()) {
      for (const char* key : {"formatted", "message"})
        if (auto m = it->find(key); m != it->end()) scrub_text(*m, profile_dir);
    } else {
      scrub_text(*it, profile_dir);
    }
  }
  auto exc = event.find("exception");
  if (exc == event.end() || !exc->is_object()) return;
  auto values = exc->find("values");
  if (values == exc->end() || !values->is_array()) return;
  for (auto& e : *values) {
    if (!e.is_object()) continue;
    if (auto v = e.find("value"); v != e.end()) scrub_text(*v, profile_dir);
    auto st = e.find("stacktrace");
    if (st == e.end() || !st->is_object()) continue;
    auto frames = st->find("frames");
    if (frames == st->end() || !frames->is_array()) continue;
    for (auto& f : *frames) {
      if (!f.is_object()) continue;
      for (const char* key : {"filename", "abs_path"})
        if (auto p = f.find(key); p != f.end()) scrub_text(*p, profile_dir);
    }
  }
}

}  // namespace torvel::app::crash
