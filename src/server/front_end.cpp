/*
 * Answers a path with a UI file if there is one, with 404 if it looks like a missing file, and
 * otherwise with index.html so that the front-end can route it. Only that last case passes the
 * gate, which either lets the page through or redirects to a setup page. The gate may have to
 * probe the server, so the reply can come later, from the probe's callback. Successful probes are
 * remembered in the shared state under a mutex, which spares the following page loads a probe. The
 * route list and the script policy come from JSON files among the UI assets, with defaults when
 * those are absent or unreadable.
 */
#include "server/front_end.hpp"

#include "base/json_record.hpp"
#include "base/text.hpp"

#include "server/http_client.hpp"
#include "server/server_check.hpp"
#include "server/server_choice.hpp"

namespace torvel::server {
namespace {

// With `drop_empty`, "/a//b/" gives "a" and "b", so callers can use front() on a segment without
// checking it.
std::vector<std::string_view> split_segments(std::string_view s, bool drop_empty) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    auto piece = s.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!drop_empty || !piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool has_hidden_segment(std::string_view path) {
  for (auto seg : split_segments(path, true))
    if (seg.front() == '.') return true;
  return false;
}

bool static_extension(std::string_view ext) {
  static constexpr std::string_view kExts[] = {"css", "js", "mjs", "map", "json", "svg", "png",
                                               "jpg", "jpeg", "gif", "webp", "avif", "ico", "woff",
                                               "woff2", "ttf", "otf", "txt", "xml", "webmanifest", "wasm"};
  const std::string lower = ascii_lower(ext);
  for (auto e : kExts)
    if (lower == e) return true;
  return false;
}

// routes.json and csp.json: one list member, also in the array form; any error means none.
std::optional<std::vector<std::string>> read_list_member(std::string_view text, std::string_view key) {
  try {
    base::JsonDocument doc = base::parse_json_document(text);
    base::ObjectReader r(base::JsonView(doc), "struct", {.allow_array = true});
    auto items = r.or_default<std::vector<std::string>>(key);
    r.finish();
    return items;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const std::optional<std::string>& index_html(const ServerState& state) {
  return state.index_html->get([&]() -> std::optional<std::string> {
    auto asset = state.ui_assets->get("index.html");
    if (!asset) return std::nullopt;
    return std::move(asset->bytes);
  });
}

const std::vector<RoutePattern>& ui_routes(const ServerState& state) {
  return state.ui_routes->get([&] {
    auto file = state.ui_assets->get("routes.json");
    // A missing file and an unreadable one both end as an empty list, which is_ui_route answers
    // with a looser rule.
    return file ? parse_routes_file(file->bytes) : std::vector<RoutePattern>{};
  });
}

Response not_found() { return text_response(404, "Not found"); }

}  // namespace

std::vector<RoutePattern> parse_routes_file(std::string_view json) {
  auto routes = read_list_member(json, "routes");
  if (!routes) return {};
  std::vector<RoutePattern> out;
  for (const auto& route : *routes) {
    RoutePattern p;
    for (auto seg : split_segments(route, true)) {
      // A "$" segment matches any text, so "/users/$id" becomes the literal "users" and a
      // wildcard. The route "/" has no segments and matches the empty path.
      if (seg.front() == '$') p.segments.push_back({{}, true});
      else p.segments.push_back({std::string(seg), false});
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string build_csp(std::optional<std::string_view> csp_json) {
  std::string scripts = "'self'";
  if (csp_json) {
    if (auto list = read_list_member(*csp_json, "script-src"))
      for (const auto& s : *list) scripts += " " + s;
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
         "frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
}

const std::string& ui_csp(const ServerState& state) {
  return state.csp->get([&] {
    auto file = state.ui_assets->get("csp.json");
    return file ? build_csp(file->bytes) : build_csp(std::nullopt);
  });
}

std::optional<UiAsset> lookup_ui_asset(const ServerState& state, std::string_view path) {
  if (path.empty() || has_hidden_segment(path)) return std::nullopt;
  auto asset = state.ui_assets->get(path);
  if (!asset) return std::nullopt;
  if (path != "index.html") {
    const auto& index = index_html(state);
    // A path whose bytes equal index.html counts as having no asset, so the page under another
    // name is not sent out here as a plain file without its policy header.
    if (index && asset->bytes == *index) return std::nullopt;
  }
  return asset;
}

bool is_ui_route(const ServerState& state, std::string_view rel) {
  const auto& patterns = ui_routes(state);
  const auto segments = split_segments(rel, true);
  // Without patterns, any path that has no dot is taken as a route.
  if (patterns.empty()) return rel.find('.') == std::string_view::npos;
  for (const auto& p : patterns) {
    // A wildcard stands for exactly one segment: "users/$id" matches "users/7" but not
    // "users/7/edit".
    if (p.segments.size() != segments.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i)
      match = p.segments[i].wildcard || p.segments[i].literal == segments[i];
    if (match) return true;
  }
  return false;
}

Response security_headers(const ServerState& state, UiAsset asset, std::string_view cache_control, bool with_csp) {
  Response r{200,
             {{"Content-Type", std::move(asset.mime_type)},
              {"Cache-Control", std::string(cache_control)},
              {"X-Content-Type-Options", "nosniff"}},
             std::move(asset.bytes)};
  if (with_csp) r.headers.push_back({"Content-Security-Policy", ui_csp(state)});
  return r;
}

void serve_front_end(const ServerState& state, const Request& request, Reply reply) {
  std::string_view rel = request.path();
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (auto asset = lookup_ui_asset(state, rel)) {
    if (rel == "index.html") return reply(security_headers(state, std::move(*asset), "no-cache", true));
    // Browsers may keep these files for a year (31536000 seconds) without asking again, so changed
    // content under assets/ needs a new file name.
    if (rel.substr(0, 7) == "assets/")
      return reply(security_headers(state, std::move(*asset), "public, max-age=31536000, immutable", false));
    return reply(security_headers(state, std::move(*asset), "no-cache", false));
  }
  // The lookup returns nothing for hidden paths and missing files alike; without this test a path
  // such as ".env" would go on to be answered with the page.
  if (has_hidden_segment(rel)) return reply(not_found());
  const auto last = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  const auto dot = last.rfind('.');
  // Only a listed extension counts: "img/a.png" is file-like, while "users/jane.doe" is not and
  // can still reach the page.
  const bool file_like =
      rel.substr(0, 7) == "assets/" || (dot != std::string_view::npos && static_extension(last.substr(dot + 1)));
  // A declared route wins over the extension, so "files/$name" still gets the page for
  // "files/a.png".
  if (file_like && !is_ui_route(state, rel)) return reply(not_found());

  // The callback holds its own copy of the state and owns the reply, because the gate may call it
  // after this function has returned.
  front_end_gate(state, [state, reply = std::move(reply)](std::optional<Response> redirect) {
    if (redirect) return reply(std::move(*redirect));
    if (auto index = lookup_ui_asset(state, "index.html"))
      return reply(security_headers(state, std::move(*index), "no-cache", true));
    reply(text_response(404, "The app’s UI files are missing from this build."));
  });
}

Response app_css(const ServerState& state) {
  const auto& index = index_html(state);
  if (!index || !base::is_valid_utf8(*index)) return not_found();
  const std::string& html = *index;
  std::size_t pos = html.find("<link");
  while (pos != std::string::npos) {
    const std::size_t start = pos + 5;
    const std::size_t next = html.find("<link", start);
    // Each piece stops before the next "<link", so a tag that lacks its ">" cannot run into the
    // following one.
    std::string_view piece(html.data() + start, (next == std::string::npos ? html.size() : next) - start);
    std::string_view tag = piece.substr(0, piece.find('>'));
    // The first stylesheet link decides the answer; if its href is unusable the result is 404, and
    // later links are not tried.
    if (tag.find("rel=\"stylesheet\"") != std::string_view::npos) {
      auto href = tag.find("href=\"");
      if (href == std::string_view::npos) return not_found();
      auto link = tag.substr(href + 6);
      link = link.substr(0, link.find('"'));
      // Only a path on this origin is followed. "//host/x" also starts with a slash, but a browser
      // would read it as an address on another host.
      if (!link.empty() && link.front() == '/' && (link == "/" || link.substr(0, 2) != "//"))
        return redirect(307, std::string(link));
      return not_found();
    }
    pos = next;
  }
  return not_found();
}

void front_end_gate(const ServerState& state, std::function<void(std::optional<Response>)> done) {
  auto target = forward_target(state);
  if (!target) {
    // The welcome page is for an app with no server chosen yet and a local stack available;
    // otherwise the user is sent to the connect page.
    if (read_active_server(state).is_none() && state.local_stack) return done(redirect(303, "/__torvel/welcome"));
    return done(redirect(303, "/__torvel/connect"));
  }
  {
    auto& slot = *state.verified_server;
    std::lock_guard lock(slot.mutex);
    // The URL must match too, so switching servers forces a new probe. The cast drops fractions:
    // 59.9 seconds counts as 59 and still passes, 60 does not.
    if (slot.value && slot.value->url == target->href() &&
        std::chrono::duration_cast<std::chrono::seconds>(slot.now() - slot.value->checked_at).count() <= 59)
      return done(std::nullopt);
  }
  // The mutex is released before the probe starts, so page loads arriving together may each probe
  // the server.
  probe_server(*target, *state.http, [state, target = *target, done = std::move(done)](std::optional<std::string> failure) {
    if (failure) {
      state.problems->record("Server check: " + *failure);
      // For the local server a failure may just mean that it is not running, so it is started and
      // its own page shown instead of the connect error.
      if (is_local_active(state)) {
        ensure_local_stack_started(state.local_stack);
        return done(redirect(303, "/__torvel/local"));
      }
      std::string server = target.href();
      while (!server.empty() && server.back() == '/') server.pop_back();
      return done(redirect(303, connect_error_redirect(*failure, server)));
    }
    {
      auto& slot = *state.verified_server;
      std::lock_guard lock(slot.mutex);
      // Stored only on success and timed from the probe's end; after a failure the next page load
      // probes again.
      slot.value = VerifiedServer{target.href(), slot.now()};
    }
    done(std::nullopt);
  });
}

}  // namespace torvel::server
