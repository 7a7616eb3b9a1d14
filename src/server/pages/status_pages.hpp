#pragma once
// The connection status page (runs the server check on every load) and the fixed splash page.

#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

void status_page(const ServerState& state, Request&& request, Reply reply);
void splash_page(const ServerState& state, Request&& request, Reply reply);

// The splash window's document: no script and no stylesheet, so it renders at once.
const std::string& splash_document();

}  // namespace torvel::server
