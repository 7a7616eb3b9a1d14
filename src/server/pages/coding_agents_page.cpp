/*
 * Builds the coding-agents page as one HTML string and serves it. The handler gathers three inputs
 * in a blocking task: the detected agents, a copy of the latest set-up run, and whether a sign-in
 * is remembered. The page builder works from those values alone, and its helpers return finished
 * fragments that are simply joined. While a run is going on the page reloads itself every two
 * seconds, so progress shows without any script.
 */
#include "server/pages/coding_agents_page.hpp"

#include "server/blocking_pool.hpp"
#include "server/coding_agents_api/signin.hpp"
#include "server/page.hpp"
#include "server/pages/style.hpp"

namespace torvel::server {

namespace ca = coding_agents;

namespace {

// Zero takes the plural as well: "0 turns", "1 turn", "2 turns".
std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The text goes in as it stands, so the caller must have escaped it; escaping again here would
// show entity codes to the reader.
std::string alert(std::string_view cls, std::string_view role, std::string_view escaped) {
  return "<p class=\"" + std::string(cls) + "\" role=\"" + std::string(role) + "\">" + std::string(escaped) + "</p>";
}

std::string agent_list(const std::vector<ca::AgentHookStatus>& agents) {
  std::string out;
  for (const auto& a : agents) {
    // Found and Reporting are independent facts. The agent's own status text appears only while it
    // isn't active.
    out += "<li><span class=\"name\">" + html_escape(a.name) + "<small>" +
           (a.detected ? "Found" : "Not on this computer") + "</small></span>" +
           (a.active ? std::string("<span class=\"tag\">Reporting</span>") : "<small>" + html_escape(a.status) + "</small>") +
           "</li>";
  }
  return out;
}

std::string outcome_item(const ca::ConnectOutcome& o) {
  const std::string name = html_escape(o.display_name);
  // The std::get below relies on a string being the only other alternative; a third one in the
  // variant would make it throw.
  if (const auto* c = std::get_if<ca::ConnectOutcome::Connected>(&o.result)) {
    return "<li><b>" + name + "</b>: " + (c->created ? "registered" : "connected") + " as <code>" +
           html_escape(c->agent_name) + "</code>." + (c->hint ? " " + html_escape(*c->hint) : "") + "</li>";
  }
  return "<li><b>" + name + "</b>: <span class=\"text-destructive\">" + html_escape(std::get<std::string>(o.result)) +
         "</span></li>";
}

std::string status_part(const ca::SetupRun& run) {
  // A running set-up and a failed one must be ruled out first, because the std::get for the
  // finished outcomes throws on any other alternative.
  if (run.running()) return alert(SUCCESS_ALERT_CLASS, "status", "Setting up…");
  if (const auto* f = std::get_if<ca::SetupFailed>(&run.status)) return alert(ERROR_ALERT_CLASS, "alert", html_escape(f->error));
  const auto& outcomes = std::get<ca::SetupFinished>(run.status).outcomes;
  if (outcomes.empty()) return "<p>No supported coding agents were found on this computer.</p>";
  std::string items;
  for (const auto& o : outcomes) items += outcome_item(o);
  return "<ul>" + items + "</ul>";
}

// One line per agent entry; none for a skipped one.
std::string import_line(const ca::AgentProgress& entry) {
  const auto& im = entry.import;
  const std::string name(ca::agent_display_name(entry.kind));
  std::string line;
  // Waiting, Running and Done leave plain text in line for the shared status alert at the end.
  // Failed returns early because it needs the error alert, Skipped because it shows nothing.
  switch (im.status) {
    case ca::AgentRunStatus::Waiting:
      line = name + ": waiting to import past sessions.";
      break;
    case ca::AgentRunStatus::Running:
      // A total of 0 is read as still searching, so "0 of 0" is never shown.
      line = im.total == 0 ? name + ": looking for past sessions…"
                           : "Importing " + name + " sessions: " + std::to_string(im.done) + " of " +
                                 std::to_string(im.total) + "…";
      break;
    case ca::AgentRunStatus::Done:
      // Turns decide, not sessions: 12 sessions looked at with 0 turns gives "nothing new to
      // import (12 looked at)".
      if (im.turns == 0) {
        line = name + ": nothing new to import (" + std::to_string(im.total) + " looked at).";
      } else {
        // With 1 turn, 1 session and 2 failed, the line ends "imported 1 turn from 1 past session;
        // 2 couldn’t be read."
        line = name + ": imported " + std::to_string(im.turns) + " turn" + plural(im.turns) + " from " +
               std::to_string(im.sessions) + " past session" + plural(im.sessions) +
               (im.failed > 0 ? "; " + std::to_string(im.failed) + " couldn’t be read" : "") + ".";
      }
      break;
    case ca::AgentRunStatus::Failed:
      return alert(ERROR_ALERT_CLASS, "alert",
                   html_escape(name + ": past sessions weren’t imported: " + im.error.value_or("unknown error")));
    case ca::AgentRunStatus::Skipped:
      return {};
  }
  // Escaped once, as a whole, which is why the cases above join the raw name.
  return alert(SUCCESS_ALERT_CLASS, "status", html_escape(line));
}

// Pending and rejected turns are summed over the agents, so 2 and 1 pending give a single "3 turns
// waiting to send" below the agents' lines.
std::string import_part(const ca::SetupProgress& progress) {
  std::string out;
  std::uint64_t pending = 0, rejected = 0;
  for (const auto& entry : progress.agents) {
    out += import_line(entry);
    pending += entry.import.pending;
    rejected += entry.import.rejected;
  }
  if (pending > 0)
    out += "<p class=\"hint\" role=\"status\">" + std::to_string(pending) + " turn" + plural(pending) +
           " waiting to send; the app keeps retrying while it is open.</p>";
  if (rejected > 0)
    out += alert(ERROR_ALERT_CLASS, "alert",
                 std::to_string(rejected) + " turn" + plural(rejected) + " couldn’t be sent. Retry failed turns to send them again.");
  // A failed phase without an error text adds nothing.
  if (progress.phase == ca::SetupPhase::Failed && progress.error)
    out += alert(ERROR_ALERT_CLASS, "alert", html_escape(*progress.error));
  return out;
}

std::string run_section(const std::optional<ca::SetupRun>& run) {
  if (!run)
    return "<p class=\"hint\">Sign in to a Torvel server in this window and press Set up (here or on its Harnesses page), "
           "and the coding agents on this computer are set up to report their sessions to it.</p>";
  return "<h2>Last set up for " + html_escape(run->server_label) + " at " + html_escape(run->started_clock) +
         " UTC</h2>" + status_part(*run) + (run->progress ? import_part(*run->progress) : "");
}

}  // namespace

std::string coding_agents_page_html(const std::vector<ca::AgentHookStatus>& agents, const std::optional<ca::SetupRun>& run,
                                    bool signed_in) {
  const bool running = run && run->running();
  bool rejected_turns = false;
  // One agent with rejected turns is enough to offer the retry button.
  if (run && run->progress)
    for (const auto& e : run->progress->agents) rejected_turns = rejected_turns || e.import.rejected > 0;
  std::string setup_form, retry_form;
  // The set-up button is left out during a run. The retry button doesn't depend on that, only on
  // the sign-in and the rejected turns.
  if (signed_in && !running)
    setup_form = "<form method=\"post\" action=\"/__torvel/coding-agents\"><button class=\"" +
                 std::string(PRIMARY_BUTTON_CLASS) + "\" type=\"submit\">" + (run ? "Set up again" : "Set up now") +
                 "</button></form>";
  if (signed_in && rejected_turns)
    retry_form = "<form method=\"post\" action=\"/__torvel/coding-agents/retry-form\"><button class=\"" +
                 std::string(PRIMARY_BUTTON_CLASS) + "\" type=\"submit\">Retry failed turns</button></form>";
  // Once the run has ended the refresh is gone and the page stays still.
  const std::string head = running ? "<meta http-equiv=\"refresh\" content=\"2\">" : "";
  const std::string body =
      "<h1>Coding agents</h1>\n"
      "<p>Sessions from these agents are reported to the Torvel server you are signed in to here. Start a new session "
      "in one, then find it under Sessions.</p>\n"
      "<ul class=\"servers\">" + agent_list(agents) + "</ul>\n" + run_section(run) + "\n<div class=\"row\">" + setup_form +
      retry_form + "<a class=\"" + std::string(PRIMARY_BUTTON_CLASS) + "\" href=\"/\">Back to Torvel</a></div>";
  return render_page("Coding agents", head, body);
}

void coding_agents_page(const ServerState& state, Request&&, Reply reply) {
  if (!state.coding_agents) return reply(redirect(303, "/__torvel/connect"));
  // The state is captured by value, because the task can outlive the reference passed to this
  // call.
  run_blocking([state, reply = std::move(reply)] {
    std::vector<ca::AgentHookStatus> agents;
    try {
      agents = ca::detect_coding_agents();
    } catch (const std::exception&) {
      // A failed detection costs only the agent list; the last run and the buttons are still
      // shown.
      agents.clear();
    }
    std::optional<ca::SetupRun> run;
    {
      // Copied under the lock and rendered after it is released, so building the HTML doesn't hold
      // up whoever updates the run.
      std::lock_guard lock(state.coding_agents->setup_run.mutex);
      run = state.coding_agents->setup_run.run;
    }
    const bool signed_in = state.coding_agents->signin().has_value();
    reply(html_response(coding_agents_page_html(agents, run, signed_in)));
  });
}

}  // namespace torvel::server
