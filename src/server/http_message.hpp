#pragma once
// Transport-neutral HTTP messages for the loopback server's handlers.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace torvel::server {

using base::ascii_lower;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of a header, names compared without regard to ASCII case; null when absent.
const std::string* find_header(const Headers& headers, std::string_view name);
// Only tab and visible ASCII (32..126): what the guards and rewrites accept.
bool is_visible_ascii(std::string_view value);

struct Request {
  std::string method;
  std::string target;  // the request-target as sent
  Headers headers;
  std::string body;    // route handlers get the whole body

  std::string_view path() const;   // target up to the first "?"
  std::string_view query() const;  // after the first "?", without it; empty when none
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
};

Response text_response(unsigned status, std::string text);
Response html_response(std::string html);
Response redirect(unsigned status, std::string location);
Response empty_response(unsigned status);

// Adds `X-Frame-Options: DENY` and `frame-ancestors 'none'` to the answer's headers: into the
// Content-Security-Policy when it has one (replacing any other frame-ancestors), else as a policy
// of its own. Every answer the app makes itself goes out with them; a framed page of the app
// would post with the app's own Origin.
void deny_framing(Headers& headers);

// A handler answers exactly once through its Reply, from any thread.
using Reply = std::function<void(Response)>;

}  // namespace torvel::server
