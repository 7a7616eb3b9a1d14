/*
 * Checks the active server and shows the outcome with the recent problems, and serves a fixed
 * splash document. The status page probes its target, records the result in the shared problem
 * list or verified slot, and only then renders, so that a fresh failure is already in the list it
 * shows. Without a target it renders at once and probes nothing.
 */
#include "server/pages/status_pages.hpp"

#include "server/page.hpp"
#include "server/pages/server_pages.hpp"
#include "server/pages/style.hpp"
#include "server/server_check.hpp"

namespace torvel::server {
namespace {

// An empty failure is rendered as "Connected", so a caller without a target must pass a failure
// text, as status_page does.
void render_status(const ServerState& state, const std::optional<base::Url>& target,
                   const std::optional<std::string>& failure, const Reply& reply) {
  std::string label = "Not set";
  // The local stack's address is put in brackets after "This computer"; a remote server shows its
  // address alone.
  if (target) label = is_local_active(state) ? "This computer (" + server_url_text(*target) + ")" : server_url_text(*target);
  const std::string result =
      failure ? "<p class=\"" + std::string(ERROR_ALERT_CLASS) + "\" role=\"alert\">" + html_escape(*failure) + "</p>"
              : "<p class=\"" + std::string(SUCCESS_ALERT_CLASS) +
                    "\" role=\"status\">Connected. The server answers like Torvel does.</p>";
  const auto entries = state.problems->entries();
  std::string problems;
  if (entries.empty()) {
    problems = "<p class=\"hint\">No problems since the app started.</p>";
  } else {
    // Walks the entries from the back, so the last one is listed first. Each is escaped because it
    // can carry text from a failed check.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) problems += "<li>" + html_escape(*it) + "</li>";
    problems = "<ol class=\"log\">" + problems + "</ol>";
  }
  // Copied into strings because the body is joined with +, which the standard library didn't
  // define between a string and a string_view before C++26.
  const std::string primary(PRIMARY_BUTTON_CLASS), ghost(GHOST_BUTTON_CLASS);
  const std::string body = "<h1>Connection status</h1>\n<dl><dt>Server</dt><dd>" + html_escape(label) +
                           "</dd><dt>App address</dt><dd>" + html_escape(read_app_address(state)) + "</dd></dl>\n" +
                           result + "\n<h2>Recent problems</h2>\n" + problems + "\n<div class=\"row\"><a class=\"" +
                           primary + "\" href=\"/\">Back to Torvel</a><a class=\"" + ghost +
                           "\" href=\"/__torvel/status\">Check again</a><a class=\"" + ghost +
                           "\" href=\"/__torvel/connect\">Servers</a></div>";
  reply(html_response(render_page("Connection status", "", body)));
}

}  // namespace

void status_page(const ServerState& state, Request&&, Reply reply) {
  auto target = forward_target(state);
  if (!target) return render_status(state, std::nullopt, "No server is set up yet.", reply);
  // The callback holds its own state, target and reply, since it may run after this function has
  // returned.
  probe_server(*target, *state.http, [state, target, reply = std::move(reply)](std::optional<std::string> failure) {
    if (failure) {
      state.problems->record("Status check: " + *failure);
    } else {
      auto& slot = *state.verified_server;
      // The guard ends with this branch, so the mutex is free again before the page is rendered.
      std::lock_guard lock(slot.mutex);
      slot.value = VerifiedServer{target->href(), slot.now()};
    }
    render_status(state, target, failure, reply);
  });
}

// Built on the first call and kept for the program's life, so the returned reference stays valid.
// C++ makes that first initialization happen once even when several threads call. The bar's
// translateX percentages refer to the moving span: 40% of 112px is 44.8px, so it runs from
// -44.8px, just outside the left edge, to 250% or 112px, just past the right one. With reduced
// motion it becomes a still, full-width bar at half opacity.
const std::string& splash_document() {
  static const std::string doc =
      "<!doctype html>\n"
      "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Torvel</title>\n"
      "<style>\n"
      "html,body{margin:0;height:100%;background:#0a0a0a;overflow:hidden;cursor:default;-webkit-user-select:none;"
      "user-select:none}\n"
      "body{display:grid;place-items:center}\n"
      "main{display:grid;justify-items:center;gap:22px}\n"
      "main>svg{width:56px;height:56px}\n"
      ".bar{width:112px;height:3px;border-radius:3px;background:#262626;overflow:hidden}\n"
      ".bar span{display:block;width:40%;height:100%;border-radius:inherit;background:#B88D07;animation:slide 1.1s "
      "ease-in-out infinite}\n"
      "@keyframes slide{from{transform:translateX(-100%)}to{transform:translateX(250%)}}\n"
      "@media (prefers-reduced-motion:reduce){.bar span{animation:none;width:100%;opacity:.5}}\n"
      "</style></head>\n"
      "<body><main>" +
      std::string(kLogoMarkSvg) +
      "<div class=\"bar\" role=\"progressbar\" aria-label=\"Starting Torvel\"><span></span></div></main></body></html>";
  return doc;
}

// Reads neither state nor request, so it can answer before any server is chosen.
void splash_page(const ServerState&, Request&&, Reply reply) { reply(html_response(splash_document())); }

}  // namespace torvel::server
