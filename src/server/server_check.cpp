/*
 * Decides whether an address belongs to a working Torvel server and words the failure for the
 * user. Two requests run in sequence, /health and then /api/me, the second being sent only if the
 * first answers 2xx. Transport errors from either go through the same error-to-sentence mapping,
 * while unexpected status codes get their own sentences. The result comes back through a callback,
 * with no value meaning success.
 */
#include "server/server_check.hpp"

#include <chrono>
#include <memory>

#include "server/http_client.hpp"
#include "server/http_message.hpp"

namespace torvel::server {
namespace {

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// Moving past the inserted text keeps it from being searched again. The from argument must not be
// empty, or the loop would never end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

constexpr std::chrono::milliseconds kCheckLimit{8000};

}  // namespace

// Tests run from specific to general, so order matters: a refused connection may also carry the
// connect-phase mark, and must get the clearer sentence first. The error chain must have at least
// one link.
std::string describe_connect_error(const base::Error& error, const std::string& origin) {
  std::string all;
  for (const auto& link : error.chain()) {
    if (!all.empty()) all += " | ";
    all += link.message;
  }
  // Matching ignores case because the joined text is lowered, so each search word must be written
  // in lower case. The root message shown to the user keeps its original case.
  all = ascii_lower(all);
  const std::string& root = error.chain().back().message;

  if (contains(all, "certificate") || contains(all, "unknownissuer"))
    return origin + " answered, but its certificate isn’t trusted here (" + root +
           "). If it uses a company or self-signed certificate, trust it in Keychain Access (macOS) or the system "
           "certificate store, then try again.";
  if (contains(all, "invalidcontenttype") || contains(all, "corrupt message") || contains(all, "wrong version number"))
    return origin + " doesn’t answer over HTTPS. If it is a local or plain-http server, use " +
           replace_all(origin, "https://", "http://") + ".";
  if (contains(all, "dns error") || contains(all, "failed to lookup") || contains(all, "nodename nor servname") ||
      contains(all, "name or service not known"))
    return "The name in " + origin + " couldn’t be found. Check the address, or connect to the VPN it needs.";
  if (contains(all, "connection refused"))
    return "Nothing is accepting connections at " + origin + ". Is the server running?";
  if (error.has(base::kTimeout)) return origin + " didn’t answer in time. Check your network or VPN.";
  if (error.has(base::kConnectPhase))
    return "Couldn’t connect to " + origin + " (" + root + "). Check the address, your network or VPN.";
  return "The request to " + origin + " failed (" + root + ").";
}

// The client is captured by reference and used again once /health has answered, so it must outlive
// the check. The two limits apply one after the other, so a slow server can take up to about 16
// seconds.
void probe_server(const base::Url& server, HttpClient& client, std::function<void(std::optional<std::string>)> done) {
  const std::string origin = server.origin();
  auto health = server.join("health");
  auto me = server.join("api/me");
  if (!health || !me) {
    // Here done runs at once on the caller's thread, before any request has been sent.
    done("The request to " + origin + " failed (bad server address).");
    return;
  }
  // Both nested callbacks need the completion function, so they share one copy. Each path through
  // them calls it once and returns.
  auto finish = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  client.get_status(*health, kCheckLimit, [&client, origin, me = *me, finish](HttpClient::StatusResult r) {
    if (r.error) return (*finish)(describe_connect_error(*r.error, origin));
    const unsigned s = *r.status;
    if (s >= 500)
      return (*finish)(origin + " is reachable but reports a problem (/health answered " + std::to_string(s) +
                       "). The server’s logs will say why.");
    // A redirect from /health counts as a failure, although one from /api/me passes below.
    if (s < 200 || s > 299)
      return (*finish)(origin + " answered, but not like a Torvel server (/health answered " + std::to_string(s) +
                       "). Use the address of the Torvel server itself.");
    client.get_status(me, kCheckLimit, [origin, finish](HttpClient::StatusResult r2) {
      if (r2.error) return (*finish)(describe_connect_error(*r2.error, origin));
      const unsigned m = *r2.status;
      const std::string code = std::to_string(m);
      // Being asked to sign in still proves the API is there, so 401, 403 and redirects pass along
      // with 200. Other codes fail, even a 204, which reaches the last sentence below.
      if (m == 200 || m == 401 || m == 403 || (m >= 300 && m <= 399)) return (*finish)(std::nullopt);
      if (m == 404 || m == 405)
        return (*finish)(origin + " answered, but it has no Torvel API (/api/me answered " + code +
                         "). Use the address of the Torvel server itself, not another service on it.");
      if (m >= 500)
        return (*finish)(origin + " is reachable but its API is failing (/api/me answered " + code +
                         "). The server’s logs will say why.");
      (*finish)(origin + " answered /api/me with " + code + ", which a Torvel server doesn’t.");
    });
  });
}

}  // namespace torvel::server
