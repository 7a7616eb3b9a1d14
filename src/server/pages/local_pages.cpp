/*
 * Serves the pages that start, stop, watch, reset and sign in to the Torvel stack on this
 * computer. A posted action is started and answered with a redirect to the local page, which draws
 * the stack's current status and reloads while work goes on; the stack itself holds the state
 * between requests. When the stack is ready and is the active server, that page sends the browser
 * on to the sign-in route with a one-time nonce, which is exchanged there for a cookie. Work on
 * files or Docker runs in blocking tasks, which then send the reply themselves.
 */
#include "server/pages/local_pages.hpp"

#include <cmath>

#include "local/local_actions.hpp"
#include "local/start_sequence.hpp"
#include "server/blocking_pool.hpp"
#include "server/coding_agents_api/signin.hpp"
#include "server/form.hpp"
#include "server/page.hpp"
#include "server/pages/local_account.hpp"
#include "server/pages/server_pages.hpp"
#include "server/pages/style.hpp"

namespace torvel::server {
namespace {

using local::LocalStackState;
using local::LocalStep;
using namespace std::chrono_literals;

constexpr std::string_view kDockerDesktopUrl = "https://www.docker.com/products/docker-desktop/";
constexpr std::string_view kOrbStackUrl = "https://orbstack.dev/download";
// Checked twice, when the local page offers the sign-in and when the nonce is spent. Both use a
// strict comparison, so an age of exactly 120 seconds still counts as fresh.
constexpr auto kSigninFresh = 120s;

std::string cls(std::string_view c) { return std::string(c); }

// The line break goes in only once there is text before it. Empty parts at the start vanish, while
// a later one leaves a blank line: "a", "", "b" gives a, an empty line, b.
std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// The action must be one of the words local_action_handler knows: start, stop or restart. Nothing
// is escaped here, so pass fixed text only.
std::string action_form(std::string_view action, std::string_view button_class, std::string_view label) {
  return "<form method=\"post\" action=\"/__torvel/local\"><input type=\"hidden\" name=\"action\" value=\"" +
         std::string(action) + "\"><button class=\"" + cls(button_class) + "\" type=\"submit\">" + std::string(label) +
         "</button></form>";
}

std::string render_stage(const LocalProgressView& view, const std::string& elapsed, LocalStep step, StageState state) {
  std::string klass, extra, mark, note;
  switch (state) {
    case StageState::kDone:
      klass = "done";
      mark = "✓";
      break;
    case StageState::kCurrent:
      klass = "current";
      extra = " aria-current=\"step\"";
      // Only the current stage carries a note, for example "3 of 8 images · 1 min 5 s"; the image
      // part is left out when there is no count.
      note = "<small>";
      if (view.count) note += std::to_string(view.count->first) + " of " + std::to_string(view.count->second) + " images · ";
      note += elapsed + "</small>";
      break;
    case StageState::kFailed:
      klass = "failed";
      mark = "!";
      break;
    // An upcoming stage keeps its class, mark and note empty.
    case StageState::kUpcoming: break;
  }
  return "<li class=\"" + klass + "\"" + extra + "><span class=\"dot\" aria-hidden=\"true\">" + mark + "</span>" +
         html_escape(local_step_label(step)) + note + "</li>";
}

// The pending sign-in's target when it is fresh; an older one is dropped.
std::string signin_target(local::LocalStack& stack) {
  const auto now = stack.now();
  return stack.with_pending_signin([&](std::optional<local::PendingLocalSignin>& pending) -> std::string {
    // Without a pending sign-in the browser simply goes to the front page.
    if (!pending) return "/";
    if (now - pending->created > kSigninFresh) {
      pending.reset();
      return "/";
    }
    // The nonce stays pending here and is used up only in local_signin, so loading the local page
    // twice offers the same target.
    return "/__torvel/local/signin?once=" + pending->nonce;
  });
}

Response titled(std::string_view title, const std::string& head, const std::string& body) {
  return html_response(render_page(title, head, body));
}

}  // namespace

// The switch has no default, so compilers that check enum switches can warn when a step is added
// without a label. The empty return is for values outside the enum.
std::string_view local_step_label(LocalStep step) {
  switch (step) {
    case LocalStep::kCheckDocker: return "Check Docker";
    case LocalStep::kDeleteData: return "Delete this computer’s Torvel data";
    case LocalStep::kStop: return "Stop Torvel";
    case LocalStep::kPrepare: return "Prepare Torvel’s files";
    case LocalStep::kLoadImages: return "Load Torvel into Docker";
    case LocalStep::kAdminAccount: return "Create your admin account";
    case LocalStep::kStartServices: return "Start Torvel’s services";
    case LocalStep::kWaitForServer: return "Wait for the server to answer";
    case LocalStep::kSetPassword: return "Set your password";
  }
  return {};
}

// Turns the stack's status and progress into what the step list draws. There is no view when
// nothing is under way, and none when the stack has recorded no progress.
std::optional<LocalProgressView> local_progress_view(const local::LocalStack& stack) {
  const auto status = stack.status();
  StageState current_state;
  switch (status.state) {
    case LocalStackState::kNotStarted:
    case LocalStackState::kReady:
    case LocalStackState::kStopped: return std::nullopt;
    case LocalStackState::kWorking: current_state = StageState::kCurrent; break;
    // Covers the missing-Docker, Docker-not-running and failed states: the step where work stopped
    // is marked failed instead of current.
    default: current_state = StageState::kFailed; break;
  }
  auto progress = stack.progress();
  if (!progress) return std::nullopt;
  LocalProgressView view;
  for (std::size_t i = 0; i < progress->steps.size(); ++i) {
    // With five steps and current at 2, steps 0 and 1 are done, step 2 takes the state chosen
    // above, and 3 and 4 are upcoming.
    const StageState s = i < progress->current    ? StageState::kDone
                         : i == progress->current ? current_state
                                                  : StageState::kUpcoming;
    view.stages.emplace_back(progress->steps[i], s);
  }
  double sub = 0;
  if (progress->images) {
    view.count = {progress->images->loaded, progress->images->total};
    // Loaded images count as part of one step. A total of 0 leaves that part at 0 and avoids
    // dividing by zero.
    if (progress->images->total != 0)
      sub = static_cast<double>(progress->images->loaded) / static_cast<double>(progress->images->total);
  }
  const double stages = view.stages.empty() ? 1.0 : static_cast<double>(view.stages.size());
  // With 7 steps, current at 2 and 3 of 6 images loaded, this is (2 + 0.5) / 7, about 0.36. The
  // cap holds the bar at full when current has reached the number of steps; an empty step list
  // divides by 1.
  view.fraction = std::min(1.0, (static_cast<double>(progress->current) + sub) / stages);
  view.elapsed = stack.now() - progress->started;
  return view;
}

// Part seconds are cut off and there is no hour unit: 59.9 seconds gives "59 s", 125 gives "2 min
// 5 s" and 3700 gives "61 min 40 s".
std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs < 60) return std::to_string(secs) + " s";
  return std::to_string(secs / 60) + " min " + std::to_string(secs % 60) + " s";
}

std::string render_progress_block(const LocalProgressView& view, const std::optional<std::string>& status_text) {
  // The same number goes into the bar's width, its aria value and the text, so it is held within 0
  // to 100 once for all of them.
  const long percent = std::clamp(std::lround(view.fraction * 100.0), 0L, 100L);
  bool any_failed = false;
  // The stage count doubles as "not found yet". If no stage is current or failed it stays, and
  // five finished stages read "Step 5 of 5".
  std::size_t position = view.stages.size();
  for (std::size_t i = 0; i < view.stages.size(); ++i) {
    const StageState s = view.stages[i].second;
    if (s == StageState::kFailed) any_failed = true;
    // Only the first current or failed stage sets the position, counted from 1.
    if ((s == StageState::kCurrent || s == StageState::kFailed) && position == view.stages.size()) position = i + 1;
  }
  const std::string total = std::to_string(view.stages.size());
  const std::string step_line =
      (any_failed ? "Stopped at step " : "Step ") + std::to_string(position) + " of " + total;
  const std::string elapsed = elapsed_text(view.elapsed);
  std::string stages;
  for (const auto& [step, state] : view.stages) stages += render_stage(view, elapsed, step, state);
  // The failed page passes no text, since it already shows the reason in a box of its own.
  const std::string status_span = status_text && !status_text->empty()
                                      ? "<span role=\"status\">" + html_escape(*status_text) + "</span>"
                                      : std::string();
  const std::string p = std::to_string(percent);
  return lines({"<div class=\"bar" + std::string(any_failed ? " failed" : "") +
                    "\" role=\"progressbar\" aria-label=\"Progress\" aria-valuemin=\"0\" aria-valuemax=\"100\" "
                    "aria-valuenow=\"" +
                    p + "\"><span style=\"width:" + p + "%\"></span></div>",
                "<div class=\"bar-meta\">" + status_span + "<span>" + step_line + " · " + p + "%</span></div>",
                "<ol class=\"stages\">" + stages + "</ol>"});
}

void local_page(const ServerState& state, Request&&, Reply reply) {
  if (!state.local_stack) return reply(redirect(303, "/__torvel/connect"));
  auto stack = state.local_stack;
  run_blocking([state, stack, reply = std::move(reply)] {
    const auto status = stack->status();
    // Without a working Docker the account form would be no help yet, so those two states go on to
    // their own message below.
    if (status.state != LocalStackState::kNoDocker && status.state != LocalStackState::kDockerNotRunning &&
        needs_admin_account(*stack)) {
      std::optional<std::string> error;
      // A start that failed while the account is still missing shows its reason on the form, which
      // otherwise would hide it.
      if (status.state == LocalStackState::kFailed) error = status.text;
      return reply(html_response(admin_account_page(*stack, "", error)));
    }
    const bool local_active = is_local_active(state);
    const std::string address = trim_trailing_slash(local_stack_url(*stack).href());

    std::string head;
    if (status.state == LocalStackState::kWorking) {
      head = "<meta http-equiv=\"refresh\" content=\"2;url=/__torvel/local\">";
    } else if (status.state == LocalStackState::kReady && local_active) {
      // A ready stack moves the browser on at once, but only while it is the active server. With
      // another one active the page stays and offers to switch.
      head = "<meta http-equiv=\"refresh\" content=\"0;url=" + html_escape(signin_target(*stack)) + "\">";
    }

    const std::string start_form = action_form("start", PRIMARY_BUTTON_CLASS, "Start Torvel");
    // These defaults suit a stack that hasn't been started; each case below changes only what
    // differs, so a new state that sets nothing would show the start page.
    std::string title = "Starting Torvel on this computer";
    std::string paragraph = "This takes a minute the first time, while Docker loads Torvel. Later starts take seconds.";
    std::string extra, buttons = start_form;
    auto view = local_progress_view(*stack);
    switch (status.state) {
      case LocalStackState::kNotStarted: break;
      case LocalStackState::kWorking:
        // Before any progress is recorded there is no view, and the bare status text stands in for
        // the step list.
        extra = view ? render_progress_block(*view, status.text)
                     : "<p class=\"" + cls(SUCCESS_ALERT_CLASS) + "\" role=\"status\">" + html_escape(status.text) +
                           "</p>";
        // While work is under way the start button is taken away, and the links to the logs and
        // servers remain.
        buttons.clear();
        break;
      case LocalStackState::kNoDocker:
        title = "Torvel needs Docker";
        paragraph = "Torvel runs your agents in containers, so it needs Docker on this computer. Install Docker "
                    "Desktop or OrbStack, start it, then come back here.";
        extra = "<div class=\"row\"><a class=\"" + cls(PRIMARY_BUTTON_CLASS) + "\" href=\"" +
                std::string(kDockerDesktopUrl) + "\">Get Docker Desktop</a><a class=\"" + cls(GHOST_BUTTON_CLASS) +
                "\" href=\"" + std::string(kOrbStackUrl) + "\">Get OrbStack</a></div>";
        break;
      case LocalStackState::kDockerNotRunning:
        title = "Docker isn’t running";
        paragraph = "Start Docker Desktop (or OrbStack), wait until it says it’s running, then start Torvel.";
        extra = "<p class=\"" + cls(ERROR_ALERT_CLASS) + "\" role=\"alert\">" + html_escape(status.text) + "</p>";
        break;
      case LocalStackState::kReady:
        title = "Torvel is running on this computer";
        paragraph = "It answers at " + address + ", from this computer only.";
        // With another server active, a plain link to the front page would lead there, so a post
        // first makes the local server the active one.
        buttons = (local_active ? "<a class=\"" + cls(PRIMARY_BUTTON_CLASS) + "\" href=\"/\">Open Torvel</a>"
                                : "<form method=\"post\" action=\"/__torvel/switch\"><input type=\"hidden\" "
                                  "name=\"target\" value=\"local\"><button class=\"" +
                                      cls(PRIMARY_BUTTON_CLASS) + "\" type=\"submit\">Open Torvel</button></form>") +
                  action_form("restart", GHOST_BUTTON_CLASS, "Restart") + action_form("stop", GHOST_BUTTON_CLASS, "Stop");
        break;
      case LocalStackState::kStopped:
        title = "Torvel is stopped";
        paragraph = "Your agents and data are kept. Start it again whenever you like.";
        break;
      case LocalStackState::kFailed:
        title = "Torvel didn’t start";
        paragraph = "Docker gave this reason:";
        extra = "<pre class=\"" + cls(ERROR_ALERT_CLASS) + "\" role=\"alert\">" + html_escape(status.text) + "</pre>" +
                (view ? render_progress_block(*view, std::nullopt) : std::string());
        // Matched by the exact text, so this one failure alone offers the reset. It also needs the
        // local server to be active, because the reset page turns the browser away otherwise.
        if (status.text == local::kMissingEnvWithData && local_active)
          extra += "<div class=\"row\"><a class=\"" + cls(DESTRUCTIVE_BUTTON_CLASS) +
                   "\" href=\"/__torvel/local/reset\">Reset Torvel…</a></div>";
        break;
    }

    std::string closing;
    // Three levels: a short hint before and during a start, a whole section when the stack is
    // stopped or has a problem, and nothing when it is ready.
    if (status.state == LocalStackState::kNotStarted || status.state == LocalStackState::kWorking) {
      closing = "<p class=\"hint\">Using a server your team runs instead? <a class=\"" + cls(LINK_CLASS) +
                "\" href=\"/__torvel/connect\">Connect to it</a>.</p>";
    } else if (status.state != LocalStackState::kReady) {
      closing = "<section class=\"alt\" aria-labelledby=\"team-server\"><h2 id=\"team-server\">Your team already runs "
                "Torvel?</h2><p>Connect to its server instead. Nothing needs to run on this PC for that, Docker "
                "included.</p><a class=\"" +
                cls(GHOST_BUTTON_CLASS) + "\" href=\"/__torvel/connect\">Connect to a team server</a></section>";
    }
    // Title and paragraph are escaped here, so the cases write them as plain text. The extra,
    // buttons and closing parts are markup already, and their status texts were escaped where they
    // were joined.
    const std::string body = lines({"<h1>" + html_escape(title) + "</h1>", "<p>" + html_escape(paragraph) + "</p>",
                                    extra,
                                    "<div class=\"row\">" + buttons + "<a class=\"" + cls(GHOST_BUTTON_CLASS) +
                                        "\" href=\"/__torvel/local/logs\">Server logs</a><a class=\"" +
                                        cls(GHOST_BUTTON_CLASS) + "\" href=\"/__torvel/connect\">Servers</a></div>",
                                    closing});
    reply(titled(title, head, body));
  });
}

void local_action_handler(const ServerState& state, Request&& request, Reply reply) {
  auto form = accepted_form(state, request, {.required = {"action"}}, reply);
  if (!form) return;
  if (!state.local_stack) return reply(text_response(404, "This build has no local stack."));
  const std::string& name = (*form)["action"];
  local::LocalAction action;
  // Reset isn't accepted by this route; it has its own, which also asks that the local server is
  // active. Other names get a 400 before anything has changed.
  if (name == "start")
    action = local::LocalAction::kStart;
  else if (name == "stop")
    action = local::LocalAction::kStop;
  else if (name == "restart")
    action = local::LocalAction::kRestart;
  else
    return reply(text_response(400, "Unknown action."));
  // Dropped before the action, because what was verified earlier may no longer hold once the
  // server stops or restarts.
  state.verified_server->clear();
  auto stack = state.local_stack;
  // The step list looks at the stack's files: off the run time's threads.
  run_blocking([stack, action, reply = std::move(reply)] {
    // The result is ignored: if the action couldn't start, the page the browser lands on shows
    // what the stack is doing instead.
    local::start_local_action(*stack, action);
    reply(redirect(303, "/__torvel/local"));
  });
}

// Copies the text without its escape sequences, so ESC[31mred comes out as "red".
std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    // An escape character at the very end has nothing after it and is dropped alone.
    if (i + 1 >= text.size()) break;
    if (text[i + 1] == '[') {
      // A bracket sequence runs to its first ASCII letter. If none follows, the rest of the text
      // is dropped with it.
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) ++j;
      i = j;  // the final letter (or the end) is dropped too
    } else {
      // In other sequences the escape and the one byte after it are left out.
      ++i;
    }
  }
  return out;
}

void local_logs_page(const ServerState& state, Request&&, Reply reply) {
  if (!state.local_stack) return reply(redirect(303, "/__torvel/connect"));
  auto stack = state.local_stack;
  run_blocking([stack, reply = std::move(reply)] {
    std::string server_log;
    try {
      if (auto docker = local::find_stack_docker(*stack)) {
        // Fetches the last 300 lines of the server service. The no-color flag covers only what
        // Compose adds itself; escape codes written by the server still arrive and are stripped
        // here.
        server_log = strip_terminal_escapes(
            local::run_compose_for_stack(*stack, *docker, {"logs", "--no-color", "--tail", "300", "server"}).text);
      } else {
        server_log = "Docker isn’t installed.";
      }
    } catch (...) {
      server_log.clear();  // the application is closing
    }
    std::string activity;
    // The app's own record comes from the stack, so this half of the page is filled even when
    // Docker gave no log.
    for (const auto& line : stack->log_lines()) {
      if (!activity.empty()) activity += '\n';
      activity += line;
    }
    const std::string body =
        lines({"<h1>Local server logs</h1>",
               "<h2>Torvel server</h2><pre class=\"log\">" + html_escape(server_log) + "</pre>",
               "<h2>What the app ran</h2><pre class=\"log\">" + html_escape(activity) + "</pre>",
               "<div class=\"row\"><a class=\"" + cls(PRIMARY_BUTTON_CLASS) +
                   "\" href=\"/__torvel/local\">Back</a><a class=\"" + cls(GHOST_BUTTON_CLASS) +
                   "\" href=\"/__torvel/local/logs\">Refresh</a></div>"});
    reply(titled("Local server logs", "", body));
  });
}

void local_reset_page(const ServerState& state, Request&&, Reply reply) {
  // Only asks for confirmation and changes nothing. The post goes to the same path, where
  // local_reset makes this check again.
  if (!is_local_active(state)) return reply(redirect(303, "/__torvel/connect"));
  const std::string body = lines(
      {"<h1>Reset Torvel on this computer?</h1>",
       "<p>The password can’t be recovered: it is stored only on the Torvel server on this computer. Resetting starts",
       "that server over, as on the first launch, so you can create a new admin account.</p>",
       "<ul class=\"steps\"><li>Delete its users, agents, sessions, files and secrets</li><li>Start it again and ask "
       "for a new admin account</li></ul>",
       "<p class=\"hint\">This can’t be undone. Hosted Torvel servers you connected to aren’t touched.</p>",
       "<form method=\"post\" action=\"/__torvel/local/reset\">",
       "<div class=\"row\"><button class=\"" + cls(DESTRUCTIVE_BUTTON_CLASS) +
           "\" type=\"submit\">Delete everything and start over</button><a class=\"" + cls(GHOST_BUTTON_CLASS) +
           "\" href=\"/\">Cancel</a></div>",
       "</form>"});
  reply(titled("Reset Torvel", "", body));
}

void local_reset(const ServerState& state, Request&& request, Reply reply) {
  // This post has no fields and doesn't pass through accepted_form, so the origin is checked here.
  // It comes first because a page of another site must not be able to trigger the deletion.
  if (!is_same_origin(state, request.headers)) return reply(foreign_origin_response());
  // The confirmation may have been open while another server became active, so the condition is
  // tested again before anything is deleted.
  if (!state.local_stack || !is_local_active(state)) return reply(redirect(303, "/__torvel/connect"));
  state.verified_server->clear();
  auto stack = state.local_stack;
  run_blocking([stack, reply = std::move(reply)] {
    // A false result means another action is under way. Nothing was started then, and the user is
    // asked to try again instead of being sent to a progress page for other work.
    if (local::start_local_action(*stack, local::LocalAction::kReset)) return reply(redirect(303, "/__torvel/local"));
    reply(titled("Reset Torvel", "",
                 lines({"<h1>Torvel is busy</h1>",
                        "<p>The local server is starting or stopping. Try the reset again once it’s done.</p>",
                        "<div class=\"row\"><a class=\"" + cls(PRIMARY_BUTTON_CLASS) +
                            "\" href=\"/__torvel/local\">See its progress</a></div>"})));
  });
}

void local_reset_state(const ServerState& state, Request&&, Reply reply) {
  Response r;
  r.status = 200;
  r.headers.push_back({"Content-Type", "application/json"});
  // Joined by hand because the only variable part is true or false, which needs no escaping. The
  // value answers the same question that local_reset_page asks before it shows the form.
  r.body = std::string("{\"desktop\":true,\"resettable\":") + (is_local_active(state) ? "true" : "false") + "}";
  reply(std::move(r));
}

void local_signin(const ServerState& state, Request&& request, Reply reply) {
  auto read = read_query(request, {.required = {"once"}});
  // The query reader gives either the fields or a finished refusal, which is passed on as it is.
  if (auto* refusal = std::get_if<Response>(&read)) return reply(std::move(*refusal));
  const std::string once = std::get<FormFields>(read)["once"];
  if (!state.local_stack) return reply(redirect(303, "/"));
  auto& stack = *state.local_stack;
  auto taken = stack.with_pending_signin([&](std::optional<local::PendingLocalSignin>& pending) {
    std::optional<local::PendingLocalSignin> out;
    // The exchange empties the slot in the same callback that compares the nonce, so a second
    // request with that nonce finds nothing. A wrong nonce leaves the sign-in pending.
    if (pending && pending->nonce == once) out = std::exchange(pending, std::nullopt);
    return out;
  });
  // By now the sign-in has been taken out, so one that is too old or has no token is used up and
  // can't be tried again. Failures end at the front page without saying why.
  if (!taken || !taken->token || stack.now() - taken->created > kSigninFresh) return reply(redirect(303, "/"));
  // The token is this computer's server's own: with another server active it would be handed to
  // that server, so the nonce is spent and nothing else happens.
  if (!read_active_server(state).is_local()) return reply(redirect(303, "/"));
  const std::string token = *taken->token;
  const std::uint64_t max_age = taken->max_age;
  auto answer = [token, max_age, reply = std::move(reply)] {
    Response r = redirect(303, "/");
    // HttpOnly keeps page scripts from reading the token, and SameSite=Strict keeps the browser
    // from sending it with requests that come from other sites. Max-Age is in seconds.
    const std::string cookie = "access_token=" + token + "; HttpOnly; Path=/; SameSite=Strict; Max-Age=" +
                               std::to_string(max_age);
    // The token becomes part of a header line, where a control character such as a line break
    // would corrupt the response. In that case the cookie is left out and the redirect still goes
    // out.
    if (is_visible_ascii(cookie) && cookie.find_first_of("\t") == std::string::npos)
      r.headers.push_back({"Set-Cookie", cookie});
    reply(std::move(r));
  };
  // The hand-off writes files: off the run time's threads.
  run_blocking([state, url = local_stack_url(stack).href(), token, answer = std::move(answer)] {
    // The sign-in is recorded before the answer, so that step is done by the time the browser
    // follows the redirect.
    on_server_signin(state, url, token);
    answer();
  });
}

}  // namespace torvel::server
