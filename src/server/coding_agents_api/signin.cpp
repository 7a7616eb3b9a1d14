#include "server/coding_agents_api/signin.hpp"

#include "server/server_state.hpp"

namespace torvel::server {

void on_server_signin(const ServerState& state, const std::string& server_url, const std::string& token) {
  auto agents = state.coding_agents;
  if (!agents) return;
  ServerSignin signin{server_url, token};
  {
    std::lock_guard lock(agents->signin_mutex);
    const auto& old = agents->remembered_signin;
    if (old && old->server_url == server_url && old->token == token) return;
    agents->remembered_signin = signin;
  }
  if (agents->on_new_signin) agents->on_new_signin(state, signin);
}

void forget_server_signin(CodingAgentsState& coding_agents) {
  std::lock_guard lock(coding_agents.signin_mutex);
  coding_agents.remembered_signin.reset();
}

}  // namespace torvel::server
