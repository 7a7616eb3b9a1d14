#pragma once
// The header rules of forwarding: what crosses between the webview and the server, and how
// origins and cookies are rewritten on the way.

#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "server/http_message.hpp"

namespace torvel::server {

struct ServerState;

// `value` with a leading `from` origin replaced by `to` (trailing "/" of both ignored);
// unchanged when it does not start with that origin followed by end, "/" or "?".
std::string rewrite_origin(std::string_view value, std::string_view from, std::string_view to);

// Headers of a request as they go to the server.
Headers upstream_request_headers(const Headers& in, const std::string& app_origin, const std::string& server_origin);

// Headers of an answer as they go to the webview. Sign-in cookies are handed over to, or
// forgotten by, the coding-agent integration on the way.
Headers downstream_response_headers(const ServerState& state, const base::Url& target, const Headers& in,
                                    const std::string& app_origin, const std::string& server_origin);

// The Set-Cookie value as the webview gets it, or nothing when it is left out.
std::optional<std::string> rewrite_set_cookie(std::string_view value);

// The fallback's own error answer: {"error":code,"message":message}.
Response json_error(unsigned status, std::string_view code, std::string_view message);
Response no_server_error();
Response bad_path_error();

}  // namespace torvel::server
