#pragma once
// Choosing the server: the address rule, the saved list and the active server.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "server/server_state.hpp"

namespace torvel::local {
class LocalStack;
}

namespace torvel::server {

// A typed or saved address reduced to its origin with the path "/", or the message for the user.
struct AddressResult {
  std::optional<base::Url> url;
  std::string message;
};
AddressResult normalize_server_address(std::string_view text);

// "/__torvel/connect?error=...&server=..." (form-urlencoded).
std::string connect_error_redirect(const std::string& error, const std::string& server);

bool find_saved_server(const base::Url& url, const std::vector<base::Url>& list);

// Makes `server` active (a URL moves to the end of the saved list), drops the last passed
// check and publishes the change.
void set_active_server(const ServerState& state, ActiveServer server);
// Hands the saved list and the active server to the servers-changed callback.
void publish_server_state(const ServerState& state);

// Asks the local stack to start when it is not started, has failed, or is ready.
void ensure_local_stack_started(const std::shared_ptr<local::LocalStack>& stack);

}  // namespace torvel::server
