#pragma once
// Writing servers.json: the label a server is saved under, and the save of a sign-in that makes
// it the active server. The reader lives with the other server link files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "coding_agents/capture/server_link.hpp"

namespace torvel::coding_agents {

// "this-computer" for the local stack's origin (http://127.0.0.1:<local_stack_port>), else the
// host, with ":" and the port when it is not the scheme's default; "server" without a host.
std::string cluster_label(const base::Url& url, std::optional<std::uint16_t> local_stack_port);

// Pretty JSON: `active`, then `clusters` sorted by name, each entry `url`, `username`, `token`.
std::string serialize_servers_file(const ServersFile& file);

// Saves the sign-in under `label` (url without trailing "/", `username` from the token's claims)
// and makes it active, keeping every other entry. The read-merge-write holds servers.json.lock,
// so saves of other threads and processes are never lost; the file is owner-only.
void save_server_signin(std::string_view label, std::string_view url, std::string_view token);

}  // namespace torvel::coding_agents
