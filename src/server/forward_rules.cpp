/*
 * Builds a new header list in the old order for each direction, leaving out what must not cross
 * between the app's origin and the server's. Requests have Origin and Referer moved to the
 * server's origin; answers have Location moved back by the same helper with its arguments swapped.
 * Names are compared in lower case but passed on with their original spelling. A sign-in cookie in
 * an answer first changes the coding-agent state, then goes through the same attribute rewrite as
 * other cookies.
 */
#include "server/forward_rules.hpp"

#include <nlohmann/json.hpp>

#include "server/coding_agents_api/signin.hpp"
#include "server/server_state.hpp"

namespace torvel::server {
namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Hop-by-hop and connection-specific names, dropped in both directions.
bool dropped_both_ways(std::string_view lower) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-authenticate",
                                                "proxy-authorization", "te", "trailer",
                                                "transfer-encoding", "upgrade", "host"};
  for (auto n : kNames)
    if (lower == n) return true;
  return false;
}

}  // namespace

std::string rewrite_origin(std::string_view value, std::string_view from, std::string_view to) {
  const std::string_view base = trim_slashes(from);
  // An empty base is a prefix of every value, so without this return a plain "/x" would get `to`
  // put in front of it.
  if (base.empty()) return std::string(value);
  if (value.substr(0, base.size()) != base) return std::string(value);
  const std::string_view rest = value.substr(base.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return std::string(value);
  std::string out(trim_slashes(to));
  out += rest;
  return out;
}

Headers upstream_request_headers(const Headers& in, const std::string& app_origin, const std::string& server_origin) {
  Headers out;
  out.reserve(in.size());
  for (const auto& h : in) {
    const std::string lower = ascii_lower(h.name);
    // Content-Length is dropped on requests only; an answer keeps its own.
    if (dropped_both_ways(lower) || lower == "content-length") continue;
    if (lower == "origin" || lower == "referer") {
      if (!is_visible_ascii(h.value)) continue;
      std::string v = rewrite_origin(h.value, app_origin, server_origin);
      // Checked again because the replacement origin may bring in bytes that the original value
      // did not have.
      if (!is_visible_ascii(v)) continue;
      out.push_back({h.name, std::move(v)});
      continue;
    }
    out.push_back(h);
  }
  return out;
}

std::optional<std::string> rewrite_set_cookie(std::string_view value) {
  if (!is_visible_ascii(value)) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    auto semi = value.find(';', start);
    std::string_view piece = trim_ws(value.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (first) {
      // The first piece is the cookie's name and value, so it is never tested against the
      // attribute names.
      out.append(piece);
      first = false;
    } else {
      const std::string lower = ascii_lower(piece);
      std::string_view keep = piece;
      if (lower == "secure" || lower == "partitioned" || lower.rfind("domain=", 0) == 0) keep = {};
      // Browsers refuse SameSite=None without Secure, which is removed above, so the cookie is
      // lowered to Lax to be kept.
      if (lower == "samesite=none") keep = "SameSite=Lax";
      // A removed attribute has text in `lower` and is skipped with its separator, while a piece
      // that was empty from the start is kept. "a=1; Secure; Path=/" becomes "a=1; Path=/".
      if (!keep.empty() || lower.empty()) {
        out += "; ";
        out.append(keep);
      }
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

Headers downstream_response_headers(const ServerState& state, const base::Url& target, const Headers& in,
                                    const std::string& app_origin, const std::string& server_origin) {
  Headers out;
  out.reserve(in.size());
  for (const auto& h : in) {
    const std::string lower = ascii_lower(h.name);
    if (dropped_both_ways(lower) || lower == "alt-svc" || lower == "strict-transport-security") continue;
    if (lower == "location") {
      if (!is_visible_ascii(h.value)) continue;
      std::string v = rewrite_origin(h.value, server_origin, app_origin);
      if (!is_visible_ascii(v)) continue;
      out.push_back({h.name, std::move(v)});
      continue;
    }
    if (lower == "set-cookie") {
      if (!is_visible_ascii(h.value)) continue;
      std::string_view pair = h.value;
      pair = trim_ws(pair.substr(0, pair.find(';')));
      constexpr std::string_view kToken = "access_token=";
      if (pair.substr(0, kToken.size()) == kToken) {
        // "access_token=abc" hands over "abc"; an empty value counts as signing out.
        if (pair.size() > kToken.size()) {
          on_server_signin(state, target.href(), std::string(pair.substr(kToken.size())));
        } else if (state.coding_agents) {
          forget_server_signin(*state.coding_agents);
        }
      }
      if (auto v = rewrite_set_cookie(h.value)) out.push_back({h.name, std::move(*v)});
      continue;
    }
    out.push_back(h);
  }
  return out;
}

Response json_error(unsigned status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = code;
  body["message"] = message;
  // With the replace handler, invalid UTF-8 in the message turns into replacement characters; the
  // default handler would throw.
  return Response{status, {{"Content-Type", "application/json"}},
                  body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Response no_server_error() { return json_error(503, "no_server", "No Torvel server is set up in the app yet."); }
Response bad_path_error() { return json_error(400, "bad_path", "That request path can’t be forwarded."); }

}  // namespace torvel::server
