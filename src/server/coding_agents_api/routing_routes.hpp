#pragma once
// The coding-agents routing routes: the list of routable agents, connect and disconnect. Connects
// and disconnects run one at a time on a routing thread of their own, so a slow probe of the
// server never holds the blocking pool; the list never waits for them.

#include <string_view>

#include "server/router.hpp"

namespace torvel::server {

// The handler of one of these routes by its name ("coding_agents_routing", …), or null.
const Handler* routing_route(std::string_view name);

}  // namespace torvel::server
