#pragma once
// The server check, and the sentence a failed connection becomes for the user.

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/url.hpp"

namespace torvel::server {

class HttpClient;

// The user's sentence for a failed request to `origin` (scheme://host[:port]).
std::string describe_connect_error(const base::Error& error, const std::string& origin);

// Checks that `server` answers like a Torvel server: /health, then /api/me, 8 s each.
// `done` gets nothing when it passes, else the failure text; it runs on a run-time thread.
void probe_server(const base::Url& server, HttpClient& client, std::function<void(std::optional<std::string>)> done);

}  // namespace torvel::server
