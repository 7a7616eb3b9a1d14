/*
 * Reads the parts of a request that handlers ask for, builds their common answers, and adds the
 * headers that forbid framing. The lookups return views and pointers into the Request or the
 * header list, so those must outlive the result and stay unchanged. deny_framing edits the list in
 * place and must run after the answer's own policy is added, or that policy keeps its own framing
 * rule.
 */
#include "server/http_message.hpp"

namespace torvel::server {

bool is_visible_ascii(std::string_view value) {
  // An empty value passes. CR, LF, DEL (127) and the bytes of non-ASCII UTF-8 text (128 and up)
  // fail.
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::string_view Request::path() const {
  std::string_view t = target;
  t = t.substr(0, t.find('?'));
  // The absolute form ("http://host/path") names its path after the authority.
  if (!t.empty() && t.front() != '/') {
    auto scheme = t.find("://");
    if (scheme == std::string_view::npos) return t;
    auto slash = t.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t;
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Response text_response(unsigned status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

Response html_response(std::string html) {
  return Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(html)};
}

Response redirect(unsigned status, std::string location) {
  return Response{status, {{"Location", std::move(location)}}, {}};
}

Response empty_response(unsigned status) { return Response{status, {}, {}}; }

namespace {

constexpr std::string_view kNoAncestors = "frame-ancestors 'none'";

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The policy with its frame-ancestors directive set to 'none', the other directives kept in order.
std::string with_no_ancestors(std::string_view policy) {
  std::string out;
  bool found = false;
  for (std::size_t start = 0; start <= policy.size();) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = trim_spaces(policy.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    const std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
    if (base::ascii_iequals(name, "frame-ancestors")) {
      // Browsers heed the first of repeated directives, so that one is replaced in its place and
      // later ones are dropped: "a b; frame-ancestors *; frame-ancestors c" becomes "a b;
      // frame-ancestors 'none'".
      if (found) continue;
      directive = kNoAncestors;
      found = true;
    }
    if (!out.empty()) out += "; ";
    out += directive;
  }
  if (!found) out += (out.empty() ? "" : "; ") + std::string(kNoAncestors);
  return out;
}

}  // namespace

void deny_framing(Headers& headers) {
  bool has_policy = false;
  bool has_frame_options = false;
  for (auto& h : headers) {
    if (base::ascii_iequals(h.name, "Content-Security-Policy")) {
      h.value = with_no_ancestors(h.value);
      has_policy = true;
    } else if (base::ascii_iequals(h.name, "X-Frame-Options")) {
      h.value = "DENY";
      has_frame_options = true;
    }
  }
  if (!has_policy) headers.push_back({"Content-Security-Policy", std::string(kNoAncestors)});
  if (!has_frame_options) headers.push_back({"X-Frame-Options", "DENY"});
}

}  // namespace torvel::server
