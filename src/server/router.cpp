/*
 * Builds and searches the table that maps an exact path and method to a handler. Lookup is a
 * linear scan comparing whole paths, with no patterns or prefixes; prefix matching exists only in
 * the separate test for paths forwarded to the server. Handlers answer through a Reply callback,
 * which lets some finish later on another thread, and an adapter fits plain functions that return
 * a Response into that shape.
 */
#include "server/router.hpp"

#include "server/coding_agents_api/routing_routes.hpp"
#include "server/coding_agents_api/state_routes.hpp"
#include "server/front_end.hpp"
#include "server/pages/cli_pages.hpp"
#include "server/pages/coding_agents_page.hpp"
#include "server/pages/local_account.hpp"
#include "server/pages/local_pages.hpp"
#include "server/pages/server_pages.hpp"
#include "server/pages/status_pages.hpp"
#include "server/pages/uninstall_pages.hpp"

namespace torvel::server {

void Router::add(std::string path, std::string method, std::string name, Handler handler) {
  // Worked out before method is moved into the route; reading it afterwards would see a moved-from
  // string. It becomes app_origin_only, so a POST route can't be added without that mark.
  const bool post = method == "POST";
  routes_.push_back({std::move(path), std::move(method), std::move(name), std::move(handler), post});
}

void Router::merge(Router other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
}

// The scan doesn't stop at a match, so of two routes with the same path and method the later one
// wins. The returned pointer refers into routes_, and a later add or merge may invalidate it.
const Route* Router::find(std::string_view path, std::string_view method, std::vector<std::string>* allowed) const {
  const Route* found = nullptr;
  bool listed = false;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    listed = true;
    if (r.method == method || (method == "HEAD" && r.method == "GET")) found = &r;
  }
  // Separates a known path with the wrong method from an unknown path. PUT on "/__torvel/cli"
  // fills allowed with GET and POST, while an unknown path leaves it untouched, so the caller
  // should pass in an empty vector.
  if (!found && listed && allowed) {
    allowed->clear();
    for (const auto& r : routes_)
      if (r.path == path) allowed->push_back(r.method);
  }
  return found;
}

// The reply is sent before the handler returns, on the calling thread, so f should not block for
// long.
Handler sync_handler(std::function<Response(const ServerState&, const Request&)> f) {
  return [f = std::move(f)](const ServerState& state, Request&& request, Reply reply) { reply(f(state, request)); };
}

bool is_forwarded_path(std::string_view path) {
  for (std::string_view prefix : {"/api", "/health", "/a2a", "/.well-known"}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    // The prefix must end at a segment boundary: "/api" and "/api/me" match, "/apix" doesn't. A
    // query string must already be removed, since "/api?x=1" would fail this test.
    if (path.size() == prefix.size() || path[prefix.size()] == '/') return true;
  }
  return false;
}

Router build_router() {
  Router r;
  r.add("/__torvel/connect", "GET", "connect_page", connect_page);
  r.add("/__torvel/connect", "POST", "connect_server", connect_server);
  r.add("/__torvel/welcome", "GET", "welcome_page", welcome_page);
  r.add("/__torvel/welcome", "POST", "welcome_choice", welcome_choice);
  r.add("/__torvel/switch", "POST", "switch_server", switch_server);
  r.add("/__torvel/remove", "POST", "remove_server", remove_server);
  r.add("/__torvel/local", "GET", "local_page", local_page);
  r.add("/__torvel/local", "POST", "local_action_handler", local_action_handler);
  r.add("/__torvel/local/logs", "GET", "local_logs_page", local_logs_page);
  r.add("/__torvel/local/account", "POST", "create_local_account", create_local_account);
  r.add("/__torvel/local/signin", "GET", "local_signin", local_signin);
  r.add("/__torvel/local/reset", "GET", "local_reset_page", local_reset_page);
  r.add("/__torvel/local/reset", "POST", "local_reset", local_reset);
  r.add("/__torvel/local/reset/state", "GET", "local_reset_state", local_reset_state);
  r.add("/__torvel/coding-agents", "GET", "coding_agents_page", coding_agents_page);
  r.add("/__torvel/coding-agents", "POST", "coding_agents_form", *coding_agents_route("coding_agents_form"));
  r.add("/__torvel/coding-agents/retry-form", "POST", "coding_agents_retry_form",
        *coding_agents_route("coding_agents_retry_form"));

  // Looks the name up in the coding-agents table first, then in the routing table. The name must
  // exist in one of them, because the pointer is dereferenced without a further check; a renamed
  // handler has to be renamed here too.
  auto agents_route = [&r](const char* path, const char* method, const char* name) {
    const Handler* handler = coding_agents_route(name);
    if (handler == nullptr) handler = routing_route(name);
    r.add(path, method, name, *handler);
  };
  agents_route("/__torvel/coding-agents/state", "GET", "coding_agents_state");
  agents_route("/__torvel/coding-agents/start", "POST", "coding_agents_start");
  agents_route("/__torvel/coding-agents/decline", "POST", "coding_agents_decline");
  agents_route("/__torvel/coding-agents/retry", "POST", "coding_agents_retry");
  agents_route("/__torvel/coding-agents/routing", "GET", "coding_agents_routing");
  agents_route("/__torvel/coding-agents/routing/connect", "POST", "routing_connect_handler");
  agents_route("/__torvel/coding-agents/routing/disconnect", "POST", "routing_disconnect_handler");

  r.add("/__torvel/uninstall", "GET", "uninstall_page", uninstall_page);
  r.add("/__torvel/uninstall", "POST", "uninstall_submit", uninstall_submit);
  r.add("/__torvel/cli", "GET", "cli_page", cli_page);
  r.add("/__torvel/cli", "POST", "cli_install_submit", cli_install_submit);
  r.add("/__torvel/status", "GET", "status_page", status_page);
  // app_css needs only the state, so a small lambda drops the request and sync_handler supplies
  // the reply.
  r.add("/__torvel/app.css", "GET", "app_css", sync_handler([](const ServerState& s, const Request&) { return app_css(s); }));
  r.add("/__torvel/splash", "GET", "splash_page", splash_page);
  return r;
}

}  // namespace torvel::server
