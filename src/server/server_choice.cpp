/*
 * Turns typed addresses into a uniform origin URL and keeps the saved list, the active server and
 * the last passed check consistent. Saved servers are compared by their full text, which works
 * only if they have been through the same normalization. A change of server updates the shared
 * state first and then notifies the callback, so the callback sees the new values.
 */
#include "server/server_choice.hpp"

#include "base/text.hpp"
#include "local/local_actions.hpp"

namespace torvel::server {
namespace {

// Expects a lower-case host with an optional port. "localhost:3000" and "app.localhost" count as
// local; "localhost.example.com" doesn't, because after an exact name only a colon may follow.
bool local_host(const std::string& host) {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]", "0.0.0.0"}) {
    if (host == name) return true;
    if (host.size() > name.size() && host.compare(0, name.size(), name) == 0 && host[name.size()] == ':') return true;
  }
  const std::string_view dot_local = ".localhost";
  if (host.size() >= dot_local.size() && host.compare(host.size() - dot_local.size(), dot_local.size(), dot_local) == 0)
    return true;
  return host.find(".localhost:") != std::string::npos;
}

}  // namespace

AddressResult normalize_server_address(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return {std::nullopt, "Enter the address of your Torvel server."};
  std::string candidate;
  // Looks for "://" and not just a colon, since "localhost:8080" would otherwise read as having
  // the scheme "localhost".
  if (trimmed.find("://") != std::string_view::npos) {
    candidate = std::string(trimmed);
  } else {
    // Only the part before a path, query or fragment decides the scheme. The lowered copy is just
    // for that test; the candidate keeps the text as typed.
    const std::string host = ascii_lower(trimmed.substr(0, trimmed.find_first_of("/?#")));
    candidate = (local_host(host) ? "http://" : "https://") + std::string(trimmed);
  }
  auto url = base::Url::parse(candidate);
  if (!url) return {std::nullopt, "That doesn’t look like a web address."};
  if (url->scheme() != "http" && url->scheme() != "https") return {std::nullopt, "Use an http:// or https:// address."};
  if (!url->host() || url->host()->empty()) return {std::nullopt, "The address needs a host name."};
  if (!url->has_opaque_path() && url->path() != "/" && !url->path().empty())
    return {std::nullopt, "Use the server’s root address, without a path."};
  auto origin = base::Url::parse(url->origin());
  if (!origin) return {std::nullopt, "That doesn’t look like a web address."};
  origin->set_root_path();
  return {std::move(origin), {}};
}

std::string connect_error_redirect(const std::string& error, const std::string& server) {
  return "/__torvel/connect?" + base::form_urlencode({{"error", error}, {"server", server}});
}

bool find_saved_server(const base::Url& url, const std::vector<base::Url>& list) {
  for (const auto& saved : list)
    if (saved.href() == url.href()) return true;
  return false;
}

void set_active_server(const ServerState& state, ActiveServer server) {
  if (const auto* url = server.url()) {
    // Removing before appending avoids duplicates and leaves the newest choice last: choosing A
    // from [A, B] gives [B, A]. This must happen before server is moved below, because url points
    // into it.
    state.servers->write([&](std::vector<base::Url>& list) {
      std::erase_if(list, [&](const base::Url& u) { return u.href() == url->href(); });
      list.push_back(*url);
    });
  }
  state.active_server->set(std::move(server));
  // The last passed check belonged to the previous choice, so it must not vouch for the new one.
  state.verified_server->clear();
  publish_server_state(state);
}

void publish_server_state(const ServerState& state) {
  const ActiveServer active = read_active_server(state);
  const std::vector<base::Url> list = state.servers->read();
  // Both the pointer and the function it holds may be empty; in either case the change simply
  // isn't announced.
  if (state.servers_changed && *state.servers_changed) (*state.servers_changed)(list, active);
}

void ensure_local_stack_started(const std::shared_ptr<local::LocalStack>& stack) {
  if (!stack) return;
  using local::LocalStackState;
  const auto s = stack->status().state;
  // Any other state is left alone, so repeated calls don't queue another start on top of work in
  // progress.
  if (s == LocalStackState::kNotStarted || s == LocalStackState::kReady || s == LocalStackState::kFailed)
    local::start_local_action(*stack, local::LocalAction::kStart);
}

}  // namespace torvel::server
