/*
 * Renders the pages for choosing a server and handles the four posts that change the choice. A
 * post first goes through accepted_form, then turns the submitted text into a URL with
 * normalize_server_address or recognises a fixed word such as "local", updates the shared state
 * and answers with a 303, so that reloading the result doesn't repeat the post. A failed connect
 * travels back to the connect page as query fields, which that page shows as an error box with the
 * typed address kept. Connecting and the welcome page answer from a callback, so they move the
 * reply into it.
 */
#include "server/pages/server_pages.hpp"

#include "local/docker_search.hpp"
#include "local/local_stack.hpp"
#include "server/blocking_pool.hpp"
#include "server/form.hpp"
#include "server/page.hpp"
#include "server/pages/style.hpp"
#include "server/server_check.hpp"
#include "server/server_choice.hpp"

namespace torvel::server {

std::string trim_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Saved entries and the active server are compared as this text, so both sides must be built here
// for the "In use" tag to match.
std::string server_url_text(const base::Url& url) { return trim_trailing_slash(url.href()); }

// The working state passes on the stack's own text while the others are fixed, so callers must
// escape the result before putting it into HTML.
std::string local_status_label(const local::LocalStackStatus& status) {
  using local::LocalStackState;
  switch (status.state) {
    case LocalStackState::kNotStarted: return "Not started";
    case LocalStackState::kNoDocker: return "Needs Docker";
    case LocalStackState::kDockerNotRunning: return "Docker isn’t running";
    case LocalStackState::kWorking: return status.text;
    case LocalStackState::kReady: return "Running";
    case LocalStackState::kStopped: return "Stopped";
    case LocalStackState::kFailed: return "Didn’t start";
  }
  // Reached only when the state holds a value outside the enumerators. The switch has no default,
  // which lets a compiler warn when a new state lacks a label.
  return {};
}

namespace {

// Values go between double quotes in the markup, so they are escaped just like text content.
std::string attr(std::string_view text) { return html_escape(text); }

// The views may point at temporary strings built in the call's argument list: those live until the
// full call expression ends, and the text is copied out before that.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    // Tests the output, not the position: empty pieces at the start add nothing, but a later empty
    // piece leaves a blank line. "a", "", "b" gives "a", an empty line, then "b".
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The body goes in as finished HTML, so callers escape user or server text while building it.
Response page(std::string_view title, const std::string& body) { return html_response(render_page(title, "", body)); }

// The hidden value is what switch_server reads: the word "local" or a saved server's address text.
std::string open_form(std::string_view target_value) {
  return "<form method=\"post\" action=\"/__torvel/switch\"><input type=\"hidden\" name=\"target\" value=\"" +
         attr(target_value) + "\"><button class=\"" + std::string(SMALL_PRIMARY_BUTTON_CLASS) +
         "\" type=\"submit\">Open</button></form>";
}

// Takes the place of the Open button on the entry that is already active, so there is no form to
// switch to it again.
constexpr std::string_view kInUseTag = "<span class=\"tag\">In use</span>";

// Holds the slot's mutex while writing, so the URL and its time change together. The slot keeps
// one server, and a new success replaces the previous one.
void remember_verified(const ServerState& state, const base::Url& url) {
  auto& slot = *state.verified_server;
  std::lock_guard lock(slot.mutex);
  slot.value = VerifiedServer{url.href(), slot.now()};
}

std::string saved_server_entry(const std::string& text, bool in_use) {
  auto parsed = base::Url::parse(text);
  const std::string name = parsed && parsed->host() && !parsed->host()->empty() ? *parsed->host() : text;
  return "<li><span class=\"name\">" + html_escape(name) + "<small>" + html_escape(text) + "</small></span>" +
         (in_use ? std::string(kInUseTag) : open_form(text)) +
         "<form method=\"post\" action=\"/__torvel/remove\"><input type=\"hidden\" name=\"server\" value=\"" +
         html_escape(text) + "\"><button class=\"" + std::string(SMALL_GHOST_BUTTON_CLASS) +
         "\" type=\"submit\" aria-label=\"Remove " + html_escape(text) + "\">Remove</button></form></li>";
}

}  // namespace

// An empty result means the reply has already been sent, so the caller must return without
// answering again. With fields returned, the reply is still unused and the caller owes one.
std::optional<FormFields> accepted_form(const ServerState& state, const Request& request,
                                        const FormFieldNames& wanted, const Reply& reply) {
  auto read = read_form_body(request, wanted);
  if (auto* refusal = std::get_if<Response>(&read)) {
    reply(std::move(*refusal));
    return std::nullopt;
  }
  if (!is_same_origin(state, request.headers)) {
    reply(foreign_origin_response());
    return std::nullopt;
  }
  return std::get<FormFields>(std::move(read));
}

// The error and server fields are optional: a plain visit has neither, while a failed connect
// redirects here with them. Both come from the URL, so they are escaped wherever they enter the
// page.
void connect_page(const ServerState& state, Request&& request, Reply reply) {
  auto read = read_query(request, {.required = {}, .optional = {"error", "server"}});
  if (auto* refusal = std::get_if<Response>(&read)) return reply(std::move(*refusal));
  const auto& query = std::get<FormFields>(read);
  const std::optional<std::string> error = query.get("error");
  const std::string server = query.get("server").value_or("");

  const ActiveServer active = read_active_server(state);
  const std::optional<std::string> active_text = active.url() ? std::optional(server_url_text(*active.url())) : std::nullopt;
  std::vector<std::string> saved;
  // Copies the texts out inside the callback, so the HTML is built afterwards without holding on
  // to the list.
  state.servers->read([&](const std::vector<base::Url>& list) {
    for (const auto& url : list) saved.push_back(server_url_text(url));
  });

  std::string entries;
  if (state.local_stack) {
    const std::string label = local_status_label(state.local_stack->status());
    const bool local_active = active.is_local();
    entries += "<li><span class=\"name\">This computer<small>Torvel in Docker on this PC, private to you · <a class=\"" +
               std::string(LINK_CLASS) + "\" href=\"/__torvel/local\">" + html_escape(label) + "</a></small></span>" +
               (local_active ? std::string(kInUseTag) : open_form("local")) + "</li>";
  }
  for (const auto& text : saved) entries += saved_server_entry(text, active_text && *active_text == text);

  // Decides between a first connection and a list of servers: the title, the list, the second
  // heading and the autofocus all follow from it. A local stack counts as an entry even when no
  // server is saved.
  const bool has_entries = state.local_stack || !saved.empty();
  const std::string title = has_entries ? "Servers" : "Connect to your Torvel server";
  const std::string servers_section =
      has_entries ? "<p>Choose where this window opens Torvel. Each server keeps its own sign-in, and you can switch "
                    "any time from " +
                        std::string(kServersMenuHint) + ".</p><ul class=\"servers\">" + entries + "</ul>"
                  : "";
  const std::string connect_heading = has_entries ? "<h2>Connect to your team’s server</h2>" : "";

  std::string error_box;
  if (error) {
    const std::string headline = server.empty() ? "Can’t reach the server" : "Couldn’t connect to " + html_escape(server);
    error_box = "<div class=\"" + std::string(ERROR_ALERT_CLASS) + "\" role=\"alert\"><strong>" + headline +
                "</strong><br>" + html_escape(*error) + "</div>";
  }

  std::string buttons;
  // Offered only when the address still normalizes, because skip_check skips the probe but not the
  // address parsing. The field is sent only if this button submits the form.
  if (error && normalize_server_address(server).url)
    buttons += "<button class=\"" + std::string(GHOST_BUTTON_CLASS) +
               "\" type=\"submit\" name=\"skip_check\" value=\"1\" data-busy=\"Connecting…\">Connect anyway</button>";
  // Needs an active server, since the link leads to "/", which opens that server.
  if (!active.is_none())
    buttons += "<a class=\"" + std::string(GHOST_BUTTON_CLASS) + "\" href=\"/\">" + (error ? "Try again" : "Cancel") + "</a>";
  buttons += "<a class=\"" + std::string(GHOST_BUTTON_CLASS) + "\" href=\"/__torvel/status\">Connection status</a>";

  std::string input = "<input class=\"" + std::string(INPUT_CLASS) +
                      "\" id=\"server\" name=\"server\" type=\"text\" inputmode=\"url\" autocomplete=\"url\" "
                      "spellcheck=\"false\" autocapitalize=\"off\" required placeholder=\"torvel.example.com\" value=\"" +
                      html_escape(server) + "\" aria-describedby=\"server-help\"";
  // Focus goes to the field when there is nothing else to pick or an address needs correcting;
  // otherwise the list comes first.
  if (!has_entries || error) input += " autofocus";
  if (error && !server.empty()) input += " aria-invalid=\"true\"";
  input += ">";

  // Connect must stay the form's first submit button: pressing Enter in the field activates the
  // first one, so the check isn't skipped by accident. The script comes after the form because it
  // looks for forms as soon as it runs.
  const std::string body = join_lines({
      "<h1>" + html_escape(title) + "</h1>",
      servers_section,
      connect_heading,
      error_box,
      "<form method=\"post\" action=\"/__torvel/connect\" data-busy>",
      "<label class=\"" + std::string(LABEL_CLASS) + "\" for=\"server\">Server address</label>",
      input,
      "<p class=\"hint\" id=\"server-help\">The address you open Torvel at in a browser. https:// is added unless you "
      "type http:// (localhost uses http). Don’t know it? Ask your Torvel admin.</p>",
      "<div class=\"row\"><button class=\"" + std::string(PRIMARY_BUTTON_CLASS) +
          "\" type=\"submit\" data-busy=\"Checking…\">Connect</button>" + buttons + "</div>",
      "</form>",
      "<script>" + std::string(BUSY_FORMS_SCRIPT) + "</script>",
  });
  reply(page(title, body));
}

// Has three outcomes: a bad address goes back to the connect page with its message, skip_check
// activates the server unchecked, and otherwise the probe decides. The skipped check leaves the
// verified slot untouched.
void connect_server(const ServerState& state, Request&& request, Reply reply) {
  auto form = accepted_form(state, request, {.required = {"server"}, .optional = {"skip_check"}}, reply);
  if (!form) return;
  const std::string typed = (*form)["server"];
  auto address = normalize_server_address(typed);
  if (!address.url) return reply(redirect(303, connect_error_redirect(address.message, typed)));
  const base::Url url = *address.url;
  if (form->has("skip_check")) {
    set_active_server(state, ActiveServer::remote(url));
    return reply(redirect(303, "/"));
  }
  // The callback may run after this function has returned, so it owns copies of the state, URL and
  // typed text. The reply is moved in, so nothing below this call may use it.
  probe_server(url, *state.http, [state, url, typed, reply = std::move(reply)](std::optional<std::string> failure) {
    if (failure) {
      state.problems->record("Connect: " + *failure);
      return reply(redirect(303, connect_error_redirect(*failure, typed)));
    }
    // The server becomes active only after a successful probe, and before the redirect, so that
    // "/" opens the new one.
    set_active_server(state, ActiveServer::remote(url));
    remember_verified(state, url);
    reply(redirect(303, "/"));
  });
}

// Shown only while no server is chosen and a local stack exists; otherwise there is nothing to
// choose here and the window goes to "/".
void welcome_page(const ServerState& state, Request&&, Reply reply) {
  if (!read_active_server(state).is_none() || !state.local_stack) return reply(redirect(303, "/"));
  run_blocking([reply = std::move(reply)] {
    bool found = false;
    try {
      // An exception from the lookup counts as Docker not found. Letting it escape would skip the
      // reply below and leave the request unanswered.
      found = local::find_docker().has_value();
    } catch (...) {
      found = false;
    }
    // The result changes the tag and the wording only. The local choice stays available without
    // Docker.
    const std::string tag = found ? "<span class=\"tag\">Recommended</span>" : "";
    const std::string text = found ? "Private to you. Runs in Docker, which is installed."
                                   : "Private to you. Needs Docker Desktop or OrbStack; the next page helps you "
                                     "install one.";
    const std::string body = join_lines({
        "<h1>Welcome to Torvel</h1>",
        "<p>Where should Torvel run? You can add or switch servers any time from " + std::string(kServersMenuHint) +
            ".</p>",
        "<form method=\"post\" action=\"/__torvel/welcome\" class=\"choices\" data-busy>",
        "<button class=\"choice\" type=\"submit\" name=\"choice\" value=\"local\" autofocus><span "
        "class=\"choice-title\">Run Torvel on this PC " +
            tag + "</span><span class=\"choice-text\">" + text + "</span></button>",
        "<button class=\"choice\" type=\"submit\" name=\"choice\" value=\"team\"><span class=\"choice-title\">Connect "
        "to my team’s server</span><span class=\"choice-text\">Your team already runs Torvel. Nothing to install; you "
        "sign in with your team account.</span></button>",
        "</form>",
        "<script>" + std::string(BUSY_FORMS_SCRIPT) + "</script>",
    });
    reply(page("Welcome to Torvel", body));
  });
}

// Anything but "local", and "local" without a local stack, leads to the connect page, so an
// unknown value activates nothing.
void welcome_choice(const ServerState& state, Request&& request, Reply reply) {
  auto form = accepted_form(state, request, {.required = {"choice"}}, reply);
  if (!form) return;
  if ((*form)["choice"] == "local" && state.local_stack) {
    set_active_server(state, ActiveServer::local());
    ensure_local_stack_started(state.local_stack);
    return reply(redirect(303, "/__torvel/local"));
  }
  reply(redirect(303, "/__torvel/connect"));
}

void switch_server(const ServerState& state, Request&& request, Reply reply) {
  auto form = accepted_form(state, request, {.required = {"target"}}, reply);
  if (!form) return;
  const std::string& target = (*form)["target"];
  // Tested before the address is normalized, because "local" is a keyword here and not a host
  // name.
  if (target == "local") {
    if (!state.local_stack) return reply(text_response(404, "This build has no local stack."));
    set_active_server(state, ActiveServer::local());
    ensure_local_stack_started(state.local_stack);
    return reply(redirect(303, "/"));
  }
  auto address = normalize_server_address(target);
  if (!address.url) return reply(redirect(303, "/__torvel/connect"));
  // Only a server already in the list can be activated this way. Others are sent to the connect
  // page, where an address goes through the probe unless the user skips it.
  const bool saved = state.servers->read([&](const std::vector<base::Url>& list) { return find_saved_server(*address.url, list); });
  if (!saved) return reply(redirect(303, "/__torvel/connect"));
  set_active_server(state, ActiveServer::remote(*address.url));
  reply(redirect(303, "/"));
}

// An address that doesn't normalize changes nothing, and the user still lands on the connect page.
void remove_server(const ServerState& state, Request&& request, Reply reply) {
  auto form = accepted_form(state, request, {.required = {"server"}}, reply);
  if (!form) return;
  auto address = normalize_server_address((*form)["server"]);
  if (address.url) {
    const base::Url& url = *address.url;
    // Erases each entry with the same serialization; if none matches, the list stays as it was.
    state.servers->write([&](std::vector<base::Url>& list) {
      std::erase_if(list, [&](const base::Url& u) { return u.href() == url.href(); });
    });
    // Removing the active server must not leave it active, so the choice falls back to the local
    // stack, or to none without one. Comparing and replacing happen in the same write callback.
    state.active_server->write([&](ActiveServer& active) {
      if (active.url() && server_url_text(*active.url()) == server_url_text(url))
        active = state.local_stack ? ActiveServer::local() : ActiveServer::none();
    });
    // Comes after both writes, so what goes out reflects the shortened list and the fallback
    // together.
    publish_server_state(state);
  }
  reply(redirect(303, "/__torvel/connect"));
}

}  // namespace torvel::server
