/*
 * Builds the server client and its requests, and sorts what can go wrong with a call. The
 * factories end in one function that strips the URL and sets the time-out, and the request helpers
 * end in `authorized_request`, which adds the token. Requests are only prepared here; the caller
 * adds any body and sends them.
 */
#include "coding_agents/upload/control_plane.hpp"

#include <cerrno>

#include "base/text.hpp"

namespace torvel::coding_agents {

namespace {
constexpr std::size_t kMaxErrorBody = 10 * 1024 * 1024;
}

std::string ControlPlaneClient::api_url(std::string_view route) const {
  std::string url = base_url;
  url += "/api";
  url += route;
  return url;
}

// Trailing slashes go because `api_url` adds its own: `host//` with route `/v1` gives
// `host/api/v1`.
ControlPlaneClient control_plane_client(std::string_view url, std::optional<std::string> token,
                                        std::chrono::nanoseconds timeout) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  base::HttpClientOptions options;
  options.timeout = timeout;
  return ControlPlaneClient{std::string(url), std::move(token),
                            std::make_shared<const base::HttpClient>(options)};
}

ControlPlaneClient control_plane_client(const ClusterEntry& entry, std::chrono::nanoseconds timeout) {
  return control_plane_client(entry.url, entry.token, timeout);
}

ControlPlaneClient new_control_plane_client(std::string_view url, std::optional<std::string> token) {
  return control_plane_client(url, std::move(token), std::chrono::seconds(10));
}

base::HttpRequest authorized_request(const ControlPlaneClient& client, std::string method, std::string url) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (client.token) request.header("Authorization", "Bearer " + *client.token);
  return request;
}

base::HttpRequest authorized_post(const ControlPlaneClient& client, std::string url) {
  return authorized_request(client, "POST", std::move(url));
}

base::HttpRequest authorized_get(const ControlPlaneClient& client, std::string url) {
  return authorized_request(client, "GET", std::move(url));
}

base::Error control_plane_unreachable(const base::Error& transport_failure) {
  return transport_failure.wrap("cannot reach control plane");
}

bool is_transient_network_error(const base::Error& error) {
  for (const auto& link : error.chain()) {
    // Every link of the chain is tested, so wrapping an error, as `control_plane_unreachable`
    // does, does not hide the system code beneath. Other codes, such as a refused connection, do
    // not count.
    switch (link.os_error) {
      case ECONNRESET:
      case ECONNABORTED:
      case EPIPE:
      case EINVAL:
        return true;
      default:
        break;
    }
  }
  return false;
}

std::optional<base::Error> error_for_status(const base::HttpResponse& answer, std::string_view what) {
  if (answer.status < 400) return std::nullopt;
  std::string_view body;
  // A body that fails these tests leaves `body` empty, and the message then ends after the status
  // and colon.
  if (!answer.body_over_limit && answer.body.size() <= kMaxErrorBody && base::is_valid_utf8(answer.body)) {
    body = base::trim(answer.body);
  }
  std::string message(what);
  message += " answered ";
  message += std::to_string(answer.status);
  message += ": ";
  message += body;
  return base::Error(std::move(message));
}

}  // namespace torvel::coding_agents
