#include "server/http_message.hpp"

namespace torvel::server {

bool is_visible_ascii(std::string_view value) {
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

}  // namespace torvel::server
