/*
 * Sets up the state shared by the loopback server's handlers and answers questions about it: where
 * to forward a request, and whether its Origin and Host headers name the app. The readers take
 * copies under the locks and then work on those, so no lock is held while they compare or parse.
 * The app address starts out empty, and host_allowed refuses requests until it has been set.
 */
#include "server/server_state.hpp"

#include "base/error.hpp"
#include "local/local_stack.hpp"
#include "server/coding_agents_api/signin.hpp"
#include "server/http_client.hpp"

namespace torvel::server {

ServerState new_server_state(IoRuntime& runtime, std::shared_ptr<const UiAssets> ui_assets,
                             ServersChanged servers_changed) {
  // local_stack, coding_agents, uninstall and cli_tool stay null here. A copy of the state taken
  // before one of them is assigned keeps the null pointer.
  ServerState s;
  s.ui_assets = std::move(ui_assets);
  s.active_server = std::make_shared<RwLocked<ActiveServer>>(ActiveServer::none());
  s.servers = std::make_shared<RwLocked<std::vector<base::Url>>>();
  s.app_origin = std::make_shared<RwLocked<std::string>>();
  try {
    s.http = HttpClient::create(runtime);
  } catch (const base::Error& e) {
    throw e.wrap("HTTP client");
  }
  s.servers_changed = std::make_shared<const ServersChanged>(std::move(servers_changed));
  s.csp = std::make_shared<SetOnce<std::string>>();
  s.ui_routes = std::make_shared<SetOnce<std::vector<RoutePattern>>>();
  s.index_html = std::make_shared<SetOnce<std::optional<std::string>>>();
  s.verified_server = std::make_shared<VerifiedServerSlot>();
  s.problems = std::make_shared<ProblemLog>();
  return s;
}

ActiveServer read_active_server(const ServerState& state) { return state.active_server->read(); }

base::Url local_stack_url(const local::LocalStack& stack) {
  return *base::Url::parse("http://127.0.0.1:" + std::to_string(stack.port()) + "/");
}

// Both tests use one snapshot, so a concurrent switch of server can't mix two choices. Local
// without a stack gives nothing.
std::optional<base::Url> forward_target(const ServerState& state) {
  auto active = read_active_server(state);
  if (const auto* url = active.url()) return *url;
  if (active.is_local() && state.local_stack) return local_stack_url(*state.local_stack);
  return std::nullopt;
}

bool is_local_active(const ServerState& state) {
  return state.local_stack && read_active_server(state).is_local();
}

std::string read_app_address(const ServerState& state) { return state.app_origin->read(); }

namespace {
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

bool is_same_origin(const ServerState& state, const Headers& headers) {
  // A named copy, because the trimmed views compared below point into it.
  const std::string app = read_app_address(state);
  const std::string* origin = find_header(headers, "origin");
  if (!origin || !is_visible_ascii(*origin)) return false;
  return trim_trailing_slashes(*origin) == trim_trailing_slashes(app);
}

bool host_allowed(const ServerState& state, const Headers& headers) {
  const std::string app = read_app_address(state);
  // The port is what follows the last colon: an address ending in ":8080" gives "8080". A slash
  // after it would become part of the port and match neither host name.
  auto colon = app.rfind(':');
  const std::string port = colon == std::string::npos ? app : app.substr(colon + 1);
  if (port.empty()) return false;
  const std::string* host = find_header(headers, "host");
  if (!host || !is_visible_ascii(*host)) return false;
  return *host == "127.0.0.1:" + port || *host == "localhost:" + port;
}

Response misdirected_response() { return text_response(421, "Misdirected request"); }
Response foreign_origin_response() { return text_response(403, "This request has to come from the app itself."); }

}  // namespace torvel::server
