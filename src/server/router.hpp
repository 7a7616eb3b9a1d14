#pragma once
// The loopback server's route table: exact paths, listed methods, and the fallback's split
// between forwarding and the front-end.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.hpp"

namespace torvel::server {

struct ServerState;

using Handler = std::function<void(const ServerState&, Request&&, Reply)>;

struct Route {
  std::string path;
  std::string method;  // "GET" or "POST"
  std::string name;    // the handler's name, for the table's readers
  Handler handler;
  // Only the app's own pages may make the request (the Origin guard): every POST changes state.
  bool app_origin_only = false;
};

class Router {
 public:
  void add(std::string path, std::string method, std::string name, Handler handler);
  // Appends another router's routes at this place in the order.
  void merge(Router other);

  // The route for the path and method; HEAD is served by a GET route. When the path is
  // listed but not for this method, `allowed` gets the listed methods and null is returned.
  const Route* find(std::string_view path, std::string_view method, std::vector<std::string>* allowed) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The application's route table.
Router build_router();

// A synchronous handler as a Handler.
Handler sync_handler(std::function<Response(const ServerState&, const Request&)> f);

// "/api", "/health", "/a2a", "/.well-known" and everything below them go to the server.
bool is_forwarded_path(std::string_view path);

}  // namespace torvel::server
