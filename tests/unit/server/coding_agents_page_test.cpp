// The coding-agents page as it renders the detected agents, the last run and its import.
#include "server/pages/coding_agents_page.hpp"

#include <gtest/gtest.h>

#include "server/pages/style.hpp"

namespace torvel::server {
namespace {

namespace ca = coding_agents;

// Plain substring search, so the expected parts must match the page's markup exactly, entities
// included.
bool has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// The first flag decides between "Found" and "Not on this computer". The second puts the
// "Reporting" tag in place of the status text. The angle brackets and ampersand in the Codex name
// must come out escaped.
std::vector<ca::AgentHookStatus> four_agents() {
  return {{"active (v4)", "Claude Code", true, true},
          {"not installed", "Codex <beta> & co", true, false},
          {"not installed", "OpenCode", false, false},
          {"not installed", "Cursor", false, false}};
}

// The label holds angle brackets so that the heading shows whether it is escaped. Without a
// progress argument the run has no import to show.
ca::SetupRun run_with(ca::SetupRunStatus status, std::optional<ca::SetupProgress> progress = std::nullopt) {
  ca::SetupRun run;
  run.status = std::move(status);
  run.server_label = "srv<1>";
  run.started_clock = "10:11:12";
  run.progress = std::move(progress);
  return run;
}

// Leaves the other fields of AgentProgress at their defaults; the tests vary the import counts
// alone.
ca::AgentProgress entry(ca::AgentKind kind, ca::AgentImportProgress im) {
  ca::AgentProgress e;
  e.kind = kind;
  e.import = std::move(im);
  return e;
}

// The button constants include the type attribute and the closing tag, because the words "Set up"
// also occur in the page's hint and headings.
const std::string kSetUpNow = "type=\"submit\">Set up now</button>";
const std::string kSetUpAgain = "type=\"submit\">Set up again</button>";
const std::string kRetry = "type=\"submit\">Retry failed turns</button>";
// While it is on the page, the browser reloads every 2 seconds; this is how a run's progress
// reaches the user.
const std::string kRefresh = "<meta http-equiv=\"refresh\" content=\"2\">";

TEST(CodingAgentsPage, ButtonsAndRefreshFollowTheRunAndTheSignIn) {
  const auto agents = four_agents();
  // No run and no sign-in: the page explains what to do and has no form, so nothing can be
  // submitted.
  std::string page = coding_agents_page_html(agents, std::nullopt, false);
  EXPECT_TRUE(has(page, "<p class=\"hint\">Sign in to a Torvel server in this window and press Set up (here or on its "
                        "Harnesses page), and the coding agents on this computer are set up to report their sessions "
                        "to it.</p>"));
  EXPECT_FALSE(has(page, "<form"));
  EXPECT_FALSE(has(page, kRefresh));
  EXPECT_TRUE(has(page, "<ul class=\"servers\"><li><span class=\"name\">Claude Code<small>Found</small></span>"
                        "<span class=\"tag\">Reporting</span></li><li><span class=\"name\">Codex &lt;beta&gt; &amp; co"
                        "<small>Found</small></span><small>not installed</small></li><li><span class=\"name\">OpenCode"
                        "<small>Not on this computer</small></span><small>not installed</small></li>"));

  // The last argument is the sign-in. It alone turns the page without a run into one with a
  // button.
  EXPECT_TRUE(has(coding_agents_page_html(agents, std::nullopt, true), kSetUpNow));

  ca::SetupProgress rejected;
  // Three rejected turns in a run that is still going. Retrying them is offered at once, while
  // both set-up buttons stay away until the run ends.
  rejected.agents.push_back(entry(ca::AgentKind::Claude, {.status = ca::AgentRunStatus::Running, .rejected = 3}));
  page = coding_agents_page_html(agents, run_with(ca::SetupRunning{}, rejected), true);
  EXPECT_TRUE(has(page, "<h2>Last set up for srv&lt;1&gt; at 10:11:12 UTC</h2><p class=\"" +
                            std::string(SUCCESS_ALERT_CLASS) + "\" role=\"status\">Setting up…</p>"));
  EXPECT_FALSE(has(page, kSetUpNow));
  EXPECT_FALSE(has(page, kSetUpAgain));
  EXPECT_TRUE(has(page, kRetry));
  EXPECT_TRUE(has(page, kRefresh));
  EXPECT_TRUE(has(page, "3 turns couldn’t be sent. Retry failed turns to send them again."));
  // The same run without a sign-in: the retry button goes too.
  EXPECT_FALSE(has(coding_agents_page_html(agents, run_with(ca::SetupRunning{}, rejected), false), kRetry));

  // Finished with an empty list of outcomes. The "No supported coding agents" sentence follows
  // from that list, not from the detected agents, which are still shown with their tags.
  page = coding_agents_page_html(agents, run_with(ca::SetupFinished{}), true);
  EXPECT_TRUE(has(page, kSetUpAgain));
  EXPECT_FALSE(has(page, kRefresh));
  EXPECT_TRUE(has(page, "UTC</h2><p>No supported coding agents were found on this computer.</p>"));
  EXPECT_TRUE(has(page, "<span class=\"tag\">Reporting</span>"));

  // An error text is escaped like the other values, and an empty list of agents still renders its
  // list element.
  page = coding_agents_page_html({}, run_with(ca::SetupFailed{"bad <thing>"}), true);
  EXPECT_TRUE(has(page, "role=\"alert\">bad &lt;thing&gt;</p>"));
  EXPECT_TRUE(has(page, "<ul class=\"servers\"></ul>"));
}

TEST(CodingAgentsPage, OutcomesAndImportLines) {
  // The flag picks the wording: true gives "registered as", false "connected as". The optional
  // note follows the full stop, escaped.
  ca::ConnectOutcome ok{"Codex", ca::ConnectOutcome::Connected{"codex-box", true, "Run /hooks & trust"}};
  ca::ConnectOutcome plain{"Claude Code", ca::ConnectOutcome::Connected{"claude-box", false, std::nullopt}};
  // A plain string in place of Connected means that setting up this agent failed, and the string
  // is shown as the reason.
  ca::ConnectOutcome bad{"OpenCode", std::string("no <config>")};
  ca::SetupProgress p;
  p.phase = ca::SetupPhase::Failed;
  p.error = "upload stopped";
  using S = ca::AgentRunStatus;
  // Each entry leads to a different line. Claude has 1 turn from 1 session, so both nouns are
  // singular, and its 2 failed turns are added as "couldn’t be read". Codex looked at 7 and took
  // none, so it says there was nothing new. OpenCode failed without a message and gets "unknown
  // error". Cursor was skipped and has no line of its own, yet its rejected turn still shows up in
  // the retry line.
  p.agents = {entry(ca::AgentKind::Claude, {.status = S::Done, .total = 3, .sessions = 1, .turns = 1, .failed = 2, .pending = 1}),
              entry(ca::AgentKind::Codex, {.status = S::Done, .total = 7}),
              entry(ca::AgentKind::OpenCode, {.status = S::Failed}),
              entry(ca::AgentKind::Cursor, {.status = S::Skipped, .rejected = 1})};
  const std::string page =
      coding_agents_page_html({}, run_with(ca::SetupFinished{{ok, plain, bad}}, p), true);
  const std::string ok_alert = "<p class=\"" + std::string(SUCCESS_ALERT_CLASS) + "\" role=\"status\">";
  const std::string err_alert = "<p class=\"" + std::string(ERROR_ALERT_CLASS) + "\" role=\"alert\">";
  // One unbroken string, so the order is checked along with the wording: outcomes, then a line for
  // each agent, then the waiting and rejected turns, and the run's own error last.
  EXPECT_TRUE(has(page, "<ul><li><b>Codex</b>: registered as <code>codex-box</code>. Run /hooks &amp; trust</li>"
                        "<li><b>Claude Code</b>: connected as <code>claude-box</code>.</li>"
                        "<li><b>OpenCode</b>: <span class=\"text-destructive\">no &lt;config&gt;</span></li></ul>" +
                            ok_alert + "Claude Code: imported 1 turn from 1 past session; 2 couldn’t be read.</p>" +
                            ok_alert + "Codex: nothing new to import (7 looked at).</p>" + err_alert +
                            "OpenCode: past sessions weren’t imported: unknown error</p>"
                            "<p class=\"hint\" role=\"status\">1 turn waiting to send; the app keeps retrying while it "
                            "is open.</p>" +
                            err_alert + "1 turn couldn’t be sent. Retry failed turns to send them again.</p>" + err_alert +
                            "upload stopped</p>"))
      << page;

  ca::SetupProgress running;
  // With a total of 0 there is nothing to count against yet, so the page says it is looking. Once
  // a total is known the line becomes "2 of 9".
  running.agents = {entry(ca::AgentKind::Claude, {.status = S::Running}),
                    entry(ca::AgentKind::Codex, {.status = S::Running, .done = 2, .total = 9}),
                    entry(ca::AgentKind::OpenCode, {.status = S::Waiting}),
                    entry(ca::AgentKind::Cursor, {.status = S::Done, .total = 4, .sessions = 2, .turns = 3})};
  const std::string during = coding_agents_page_html({}, run_with(ca::SetupRunning{}, running), true);
  // Each line is searched for by itself, with the alert markup around it, so their order is not
  // checked here.
  for (const char* line : {"Claude Code: looking for past sessions…", "Importing Codex sessions: 2 of 9…",
                           "OpenCode: waiting to import past sessions.", "Cursor CLI: imported 3 turns from 2 past sessions."})
    EXPECT_TRUE(has(during, ok_alert + line + "</p>")) << line;
}

}  // namespace
}  // namespace torvel::server
