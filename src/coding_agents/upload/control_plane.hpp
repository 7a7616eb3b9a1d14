#pragma once
// The client for one saved server: request URLs are the server's URL + "/api" + route, and
// requests made through `authorized_post` carry the server's bearer token. Failing statuses are
// answers, not errors; `error_for_status` turns them into errors where a caller wants that.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "coding_agents/capture/server_link.hpp"

namespace torvel::coding_agents {

struct ControlPlaneClient {
  std::string base_url;              // without trailing "/"
  std::optional<std::string> token;  // may be present and empty
  std::shared_ptr<const base::HttpClient> http;

  // base_url + "/api" + route.
  std::string api_url(std::string_view route) const;
  base::HttpResponse send(const base::HttpRequest& request) const { return http->send(request); }
};

// A client for `url` (every trailing "/" removed) with `token`; `timeout` bounds each whole call.
ControlPlaneClient control_plane_client(std::string_view url, std::optional<std::string> token,
                                        std::chrono::nanoseconds timeout);
// The client of a saved server entry (its `url` and `token`).
ControlPlaneClient control_plane_client(const ClusterEntry& entry, std::chrono::nanoseconds timeout);
// The same with the 10-second time-out of the coding-agent code's server calls.
ControlPlaneClient new_control_plane_client(std::string_view url, std::optional<std::string> token);

// A POST to `url` carrying "Authorization: Bearer {token}" when the client has a token (even an
// empty one). The caller adds the body and sends it.
base::HttpRequest authorized_post(const ControlPlaneClient& client, std::string url);
// The same for a GET, and for any method.
base::HttpRequest authorized_get(const ControlPlaneClient& client, std::string url);
base::HttpRequest authorized_request(const ControlPlaneClient& client, std::string method, std::string url);

// "cannot reach control plane", caused by the transport failure.
base::Error control_plane_unreachable(const base::Error& transport_failure);

// True when the error or one of its causes is a reset or aborted connection, a broken pipe or
// an invalid argument from the system.
bool is_transient_network_error(const base::Error& error);

// Nothing below 400; else "{what} answered {status}: {body}" with the body's text trimmed (empty
// when it is longer than 10 MiB or not UTF-8).
std::optional<base::Error> error_for_status(const base::HttpResponse& answer, std::string_view what);

}  // namespace torvel::coding_agents
