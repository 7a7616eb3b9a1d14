#pragma once
// The front-end half of the fallback: files, front-end routes with their gate, and app.css.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

std::optional<UiAsset> lookup_ui_asset(const ServerState& state, std::string_view path);
bool is_ui_route(const ServerState& state, std::string_view rel);
const std::string& ui_csp(const ServerState& state);
Response security_headers(const ServerState& state, UiAsset asset, std::string_view cache_control, bool with_csp);

// GET or HEAD of a path that no route claims and that is not forwarded.
void serve_front_end(const ServerState& state, const Request& request, Reply reply);
// GET /__torvel/app.css: a redirect to the front-end's own stylesheet.
Response app_css(const ServerState& state);

// Runs before a front-end route is answered: nothing means serve it, else the redirect.
void front_end_gate(const ServerState& state, std::function<void(std::optional<Response>)> done);

// Parsers of the front-end's routes.json and csp.json (exposed for tests).
std::vector<RoutePattern> parse_routes_file(std::string_view json);
std::string build_csp(std::optional<std::string_view> csp_json);

}  // namespace torvel::server
