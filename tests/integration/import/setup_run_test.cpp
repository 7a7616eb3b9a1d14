// The set-up and import run against the fake Torvel server, with the integration's steps and
// the listing of sessions played by the test.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/import/session_import.hpp"
#include "coding_agents/import/setup_run.hpp"
#include "coding_agents/import/session_listing.hpp"
#include "integration/import/unreadable_store.hpp"
#include "integration/upload/upload_fixture.hpp"
#include "server/pages/coding_agents_page.hpp"
#include "support/past_sessions.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;

// The run calls the services in place of the app's own steps, keeps its progress in the slot, and
// sends reports and events to the fake server. Tests set the detected agents or swap a service,
// call run_setup, then compare the slot with what the server received.
class SetupRunTest : public UploadTest {
 protected:
  SetupRunTest() {
    server.set_handler("PUT", "/api/me/coding-agents/sync/" + load_or_create_device_id(state_dir),
                       [](const auto&) { return FakeAnswer::json(200, "{}"); });
    // The set is read when the run asks, not when the fixture is built, so a test may fill it
    // afterwards.
    services.agent_detected = [this](AgentKind k) { return detected.contains(k); };
    services.save_server_signin = [this](const std::string&, const std::string&, const std::string&) { save_server(); };
    services.connect_agents = [this](const IntegrationState&) {
      // The state is read from disk and added to, so agents connected by an earlier run remain.
      IntegrationState state = load_integration_state();
      std::vector<ConnectOutcome> outcomes;
      for (AgentKind k : kAllAgents) {
        // An agent that isn't found has no outcome at all, which is why the tests expect as many
        // outcomes as detected agents.
        if (!detected.contains(k)) continue;
        if (k == AgentKind::Cursor && !cursor_connects) {
          // A plain string as the result marks a failure. The agent gets no entry in the state,
          // and the loop goes on to the others.
          outcomes.push_back({std::string(agent_display_name(k)), std::string("hooks file is locked")});
          continue;
        }
        AgentState a;
        a.agent_name = std::string(agent_display_name(k)) + " on test";
        a.capture_content = true;
        a.binding = InstallationBinding{"server", server.url(), *base::Uuid::parse(kPrincipal)};
        // emplace leaves an entry that already exists as it is, so a second run doesn't replace
        // the binding.
        state.agents.emplace(std::string(agent_id(k)), a);
        outcomes.push_back({std::string(agent_display_name(k)), ConnectOutcome::Connected{a.agent_name, true, {}}});
      }
      write_integration_state(state);
      return outcomes;
    };
    services.list_sessions = [this](AgentKind k) -> std::vector<ListedSession> {
      // Throwing here plays a store that can't be listed; the run has to keep the error with this
      // agent and carry on.
      if (k == AgentKind::Codex) throw base::Error("failed to read " + (home_.home() / ".codex").string());
      const fs::path transcript = home_.home() / "p" / "s.jsonl";
      base::make_directories(transcript.parent_path());
      // A second run lists again and finds the transcript in place; without this option the copy
      // would throw.
      fs::copy_file(TORVEL_SOURCE_DIR "/tests/fixtures/claude/session.jsonl", transcript,
                    fs::copy_options::overwrite_existing);
      const std::string payload =
          R"({"hook_event_name":"Stop","session_id":"s","transcript_path":")" + transcript.string() + R"("})";
      // The payload is captured by value because the import is called after this function has
      // returned. The fixed time puts the single session into a single window.
      return {ListedSession{k, transcript.string(), base::Timestamp{1767000000, 0},
                            [payload] { return import_session_payload(AgentKind::Claude, payload); }}};
    };
    services.record_problem = [this](const std::string& line) { problems.push_back(line); };
    services.device_name = "test box";
    // run_setup works on a record that is already in the slot, so tests that run twice put a new
    // one here before the second call.
    slot.run = SetupRun{};
  }

  // Reports repeat a phase many times, so neighbours that are equal are joined. A return to an
  // earlier phase is kept: sending, importing, sending stays three entries.
  std::vector<std::string> reported_phases() {
    std::vector<std::string> phases;
    for (const auto& r : server.requests()) {
      if (r.method != "PUT") continue;
      const std::string phase = base::parse_json(r.body)["phase"];
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    return phases;
  }

  // Discovering, connecting, importing, then importing or sending until the final done.
  void expect_phases_up_to_done() {
    const auto phases = reported_phases();
    // Guards the three-element range and back() below. It only leaves this helper; the calling
    // test goes on.
    ASSERT_GE(phases.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 3),
              (std::vector<std::string>{"discovering", "connecting", "importing"}));
    EXPECT_EQ(phases.back(), "done");
    // The last entry is left out, as it is the done checked above. With five phases only index 3
    // is looked at.
    for (std::size_t i = 3; i + 1 < phases.size(); ++i)
      EXPECT_TRUE(phases[i] == "sending" || phases[i] == "importing") << phases[i];
  }

  // Needs a run that has stored its progress; both optionals are read unchecked.
  SetupProgress final_progress() { return *slot.run->progress; }

  // Every agent found, each with its past sessions in the temp HOME, listed as the app lists them.
  test::PastSessions fill_home() {
    // The sessions are dated back from the real present, so they fall into the same windows
    // whenever the test runs.
    const test::PastSessions past = test::fill_past_sessions(home_.home(), base::system_clock().now());
    detected = {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode, AgentKind::Cursor};
    cursor_connects = true;
    // The app's own listing replaces the fixture's, so these tests read the agents' stores as
    // written in the temp HOME.
    services.list_sessions = list_sessions_for_import;
    return past;
  }

  // The final document as the server must have received it last.
  static std::string expected_document(const std::vector<std::array<std::size_t, 3>>& windows,
                                       const test::PastSessions& past, const std::vector<std::size_t>& pending,
                                       const std::optional<std::string>& opencode_error, const std::string& phase) {
    // The ordered type keeps keys as inserted, which allows comparing the dump with the report
    // byte for byte.
    nlohmann::ordered_json doc{{"device_name", "test box"}, {"client", "desktop"}, {"phase", phase}};
    const char* labels[] = {"Last 8 hours", "Last 24 hours", "Older"};
    doc["windows"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < windows.size(); ++i) {
      // Each triple is a done flag, sessions and turns: {1, 5, 6} gives "done", 5 and 6, and a
      // first value of 0 gives "running".
      doc["windows"].push_back({{"label", labels[i]},
                                {"status", windows[i][0] ? "done" : "running"},
                                {"sessions", windows[i][1]},
                                {"turns", windows[i][2]}});
    }
    doc["agents"] = nlohmann::ordered_json::array();
    for (std::size_t k = 0; k < kAllAgents.size(); ++k) {
      const AgentKind kind = kAllAgents[k];
      // One index serves kAllAgents, the past counts and the pending list, so all three must have
      // the same order.
      test::PastSessionCounts c = past.agents[k];
      const bool failed = kind == AgentKind::OpenCode && opencode_error;
      // A failed listing finds no sessions, so all of this agent's counts are zero.
      if (failed) c = {};
      // Done equals total even when a session couldn't be read: it has been dealt with, and shows
      // up under failed as well.
      nlohmann::ordered_json import{{"status", failed ? "failed" : "done"}, {"done", c.listed}, {"total", c.listed},
                                    {"sessions", c.with_turns}, {"turns", c.turns}, {"failed", c.failed}};
      import["error"] = failed ? nlohmann::ordered_json(*opencode_error) : nlohmann::ordered_json(nullptr);
      import["pending"] = pending[k];
      import["rejected"] = 0;
      import["rejected_reasons"] = nlohmann::ordered_json::array();
      doc["agents"].push_back({{"id", agent_id(kind)}, {"name", agent_display_name(kind)}, {"detected", true},
                               {"connected", true}, {"import", import}});
    }
    doc["error"] = nullptr;
    return doc.dump(2);
  }

  std::set<AgentKind> detected;
  // False by default, so a test that detects Cursor without changing this sees one agent fail to
  // connect.
  bool cursor_connects = false;
  SetupServices services;
  SetupRunSlot slot;
  std::vector<std::string> problems;
};

TEST_F(SetupRunTest, ConnectsImportsDeliversAndReportsToTheEnd) {
  detected = {AgentKind::Claude, AgentKind::Codex, AgentKind::Cursor};
  // The slash at the end differs from the binding's address and must not keep the events from
  // being delivered.
  run_setup(slot, services, "srv", server.url() + "/", good_token());

  expect_phases_up_to_done();

  const SetupProgress p = final_progress();
  EXPECT_EQ(server.requests().back().body, serialize_setup_progress(p));
  EXPECT_EQ(p.phase, SetupPhase::Done);
  ASSERT_EQ(p.windows.size(), 1u);
  EXPECT_EQ(p.windows[0].status, WindowStatus::Done);
  const auto& claude = p.agents[0].import;
  EXPECT_EQ(claude.status, AgentRunStatus::Done);
  EXPECT_EQ(claude.total, 1u);
  EXPECT_EQ(claude.sessions, 1u);
  EXPECT_GT(claude.turns, 0u);
  // Each turn becomes one event, so turns, delivered events and accepted ids agree.
  EXPECT_EQ(p.delivered_events, claude.turns);
  EXPECT_EQ(server.accepted_event_ids().size(), claude.turns);
  // The indexes follow kAllAgents: Claude, Codex, OpenCode, Cursor. A failed listing marks its own
  // agent and doesn't stop the run from ending done.
  EXPECT_EQ(p.agents[1].import.status, AgentRunStatus::Failed);
  EXPECT_EQ(p.agents[1].import.error, "failed to read " + (home_.home() / ".codex").string());
  // Skipped has two causes here: OpenCode wasn't found, while Cursor was found but couldn't be
  // connected. Only detected tells them apart.
  EXPECT_EQ(p.agents[2].import.status, AgentRunStatus::Skipped);
  EXPECT_EQ(p.agents[3].import.status, AgentRunStatus::Skipped);
  EXPECT_TRUE(p.agents[3].detected);
  EXPECT_FALSE(p.agents[3].connected);
  EXPECT_EQ(p.device_name, "test box");

  // Only the failed connection is recorded as a problem; the Codex listing error appears in the
  // progress alone.
  EXPECT_EQ(problems, std::vector<std::string>{"Coding agents: Cursor CLI: hooks file is locked"});
  const auto* finished = std::get_if<SetupFinished>(&slot.run->status);
  ASSERT_TRUE(finished);
  // The failed Cursor connection is counted among the outcomes of a finished run.
  EXPECT_EQ(finished->outcomes.size(), 3u);
  EXPECT_NE(base::read_file(state_dir / "imported.json").find("claude/"), std::string::npos);

  // A second run finds the session recorded and queues nothing.
  slot.run = SetupRun{};
  // Taken before the second run, as the server's list goes on growing through the test.
  const std::size_t accepted = server.accepted_event_ids().size();
  run_setup(slot, services, "srv", server.url(), good_token());
  EXPECT_EQ(final_progress().agents[0].import.turns, 0u);
  EXPECT_EQ(final_progress().phase, SetupPhase::Done);
  EXPECT_EQ(server.accepted_event_ids().size(), accepted);
}

TEST_F(SetupRunTest, NoAgentFoundEndsDoneWithEveryAgentSkipped) {
  // The detected set is still empty. Having nothing to import is an ordinary end, without windows
  // or problems, and not a failure.
  run_setup(slot, services, "srv", server.url(), good_token());
  const SetupProgress p = final_progress();
  EXPECT_EQ(p.phase, SetupPhase::Done);
  for (const auto& a : p.agents) EXPECT_EQ(a.import.status, AgentRunStatus::Skipped) << agent_id(a.kind);
  EXPECT_TRUE(p.windows.empty());
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(std::holds_alternative<SetupFinished>(slot.run->status));
}

TEST_F(SetupRunTest, UnauthorizedBatchesLeaveTheRunSending) {
  detected = {AgentKind::Claude};
  // Only the event batches are refused; progress reports still get their 200, so the server hears
  // that the run is stuck in sending.
  server.set_handler("POST", testing::kEventBatchRoute, [](const auto&) { return FakeAnswer::json(401, "{}"); });
  run_setup(slot, services, "srv", server.url(), good_token());
  const SetupProgress p = final_progress();
  EXPECT_EQ(p.phase, SetupPhase::Sending);
  EXPECT_GT(p.agents[0].import.pending, 0u);
  EXPECT_EQ(p.windows[0].status, WindowStatus::Running);
  // A session isn't recorded as imported while its turns are still waiting in the queue.
  EXPECT_FALSE(fs::exists(state_dir / "imported.json"));
}

TEST_F(SetupRunTest, FailureBeforeConnectingFailsTheRecord) {
  // Replaces the step that comes before connecting. Its error ends the run, so even the detected
  // agent is skipped, and the text shows up in the progress, the status and, with a prefix, the
  // problems.
  services.save_server_signin = [](const std::string&, const std::string&, const std::string&) {
    throw base::Error("failed to write servers.json");
  };
  detected = {AgentKind::Claude};
  run_setup(slot, services, "srv", server.url(), good_token());
  EXPECT_EQ(final_progress().phase, SetupPhase::Failed);
  EXPECT_EQ(final_progress().error, "failed to write servers.json");
  EXPECT_EQ(problems, std::vector<std::string>{"Coding agents: failed to write servers.json"});
  const auto* failed = std::get_if<SetupFailed>(&slot.run->status);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "failed to write servers.json");
  EXPECT_EQ(final_progress().agents[0].import.status, AgentRunStatus::Skipped);
}

TEST_F(SetupRunTest, ImportsThePastSessionsOfFourAgentsOnce) {
  const test::PastSessions past = fill_home();
  // The page's copy of the run while the server gets each report: running to the end.
  std::vector<bool> running_when_reported;
  server.set_handler("PUT", "/api/me/coding-agents/sync/" + load_or_create_device_id(state_dir), [&](const auto&) {
    // The handler takes the slot's lock while the run waits for its answer, so the run must not
    // hold that mutex during a report; otherwise both would wait forever.
    std::lock_guard lock(slot.mutex);
    running_when_reported.push_back(slot.run->running());
    return FakeAnswer::json(200, "{}");
  });
  run_setup(slot, services, "srv", server.url() + "/", good_token());

  expect_phases_up_to_done();
  // The three windows add up to 10 sessions and 12 turns, and nothing is left pending.
  EXPECT_EQ(server.requests().back().body,
            expected_document({{1, 5, 6}, {1, 1, 2}, {1, 4, 4}}, past, {0, 0, 0, 0}, std::nullopt, "done"));
  EXPECT_EQ(final_progress().delivered_events, past.turns());
  EXPECT_EQ(final_progress().windows_captured, 3u);

  // Each turn reached the server once; the sessions are recorded, except Cursor's unreadable chat.
  const auto received = server.received_event_ids();
  EXPECT_EQ(received.size(), past.turns());
  // The list has as many ids as there are turns, and so does the set made from it, so no event was
  // sent twice.
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), past.turns());
  EXPECT_EQ(read_imported_sessions().sessions.size(), past.listed() - 1);
  EXPECT_FALSE(read_imported_sessions().sessions.contains("cursor/broken"));

  EXPECT_TRUE(problems.empty());
  // This includes the report that says done: the status only changes to finished after the last
  // report has been sent.
  EXPECT_TRUE(std::all_of(running_when_reported.begin(), running_when_reported.end(), [](bool r) { return r; }));
  const auto* finished = std::get_if<SetupFinished>(&slot.run->status);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->outcomes.size(), 4u);
  for (const auto& o : finished->outcomes) EXPECT_FALSE(o.failed()) << o.display_name;

  // A second run queues nothing; only the unreadable chat is tried again.
  slot.run = SetupRun{};
  run_setup(slot, services, "srv", server.url(), good_token());
  EXPECT_EQ(server.received_event_ids().size(), past.turns());
  const SetupProgress again = final_progress();
  EXPECT_EQ(again.phase, SetupPhase::Done);
  for (const auto& a : again.agents) {
    EXPECT_EQ(a.import.turns, 0u) << agent_id(a.kind);
    // Sessions recorded earlier still count as done, so the progress is complete although no turns
    // were queued.
    EXPECT_EQ(a.import.done, a.import.total) << agent_id(a.kind);
  }
  // A chat that can't be read is never recorded, so each run tries it and counts it again.
  EXPECT_EQ(again.agents[3].import.failed, 1u);
}

TEST_F(SetupRunTest, OneAgentsListingFailsWhileTheOthersImport) {
  const test::PastSessions past = fill_home();
  const fs::path store = home_.home() / ".local/share/opencode/opencode.db";
  // Overwrites the filled store, so this has to come after fill_home.
  base::write_file(store, std::string(4096, 'x'));
  std::string listing_error;
  try {
    // The same listing is called directly to learn its error text, which the report must then
    // repeat. The check below stops the test if the damaged store could be listed after all.
    list_sessions_for_import(AgentKind::OpenCode);
  } catch (const std::exception& e) {
    listing_error = base::format_exception(e);
  }
  ASSERT_FALSE(listing_error.empty());

  run_setup(slot, services, "srv", server.url(), good_token());
  // Against the full import the first window drops from 5 sessions and 6 turns to 2 and 3, so
  // OpenCode's three sessions of one turn each were all in the last 8 hours. The other windows
  // don't change.
  EXPECT_EQ(server.requests().back().body,
            expected_document({{1, 2, 3}, {1, 1, 2}, {1, 4, 4}}, past, {0, 0, 0, 0}, listing_error, "done"));
  EXPECT_EQ(server.received_event_ids().size(), past.turns() - past.agents[2].turns);
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(std::holds_alternative<SetupFinished>(slot.run->status));
}

// Only the parameter interface is added, because the fixture already brings the test base class;
// TestWithParam would bring a second one.
class SetupRunStoreTest : public SetupRunTest, public ::testing::WithParamInterface<UnreadableStore> {};

// The page shows a store that cannot be read as the agent's sessions that couldn't be read, with
// the store's error; the next run imports them.
TEST_P(SetupRunStoreTest, AnUnreadableStoreIsShownOnThePageAndImportedOnceReadable) {
  const UnreadableStore& c = GetParam();
  const test::PastSessions past = fill_home();
  const std::string name(agent_display_name(c.kind));
  // The enum value serves as an index, so its numbering must match the order of the agents in the
  // progress and in the past counts.
  const std::size_t k = static_cast<std::size_t>(c.kind);
  // The fault needs the stores that fill_home has written, and holds from here until repair is
  // called.
  StoreFault fault(c, home_.home());
  run_setup(slot, services, "srv", server.url(), good_token());
  std::string page = server::coding_agents_page_html({}, slot.run, true);
  EXPECT_NE(page.find("role=\"alert\">" + name + ": past sessions weren’t imported: " + fault.error() + "</p>"),
            std::string::npos)
      << page;
  EXPECT_EQ(final_progress().agents[k].import.status, AgentRunStatus::Failed);
  // The other agents' turns all arrive; just those of the faulty store are missing.
  EXPECT_EQ(server.received_event_ids().size(), past.turns() - past.agents[k].turns);

  fault.repair();
  // The failed run recorded none of this agent's sessions, so the new run picks them up.
  slot.run = SetupRun{};
  run_setup(slot, services, "srv", server.url(), good_token());
  page = server::coding_agents_page_html({}, slot.run, true);
  const auto& counts = past.agents[k];
  // Each number has its own plural: one turn from one session gives "1 turn from 1 past session",
  // two turns give "2 turns".
  const std::string imported = name + ": imported " + std::to_string(counts.turns) + " turn" +
                               (counts.turns == 1 ? "" : "s") + " from " + std::to_string(counts.with_turns) +
                               " past session" + (counts.with_turns == 1 ? "" : "s");
  EXPECT_NE(page.find("role=\"status\">" + imported), std::string::npos) << page;
  // The total now equals all past turns, so the second run sent the missing ones and repeated none
  // of the others.
  EXPECT_EQ(server.received_event_ids().size(), past.turns());
}

// Each store gets a test named after it, so a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Stores, SetupRunStoreTest, ::testing::ValuesIn(kUnreadableStores),
                         [](const auto& info) { return unreadable_store_name(info.param); });

TEST_F(SetupRunTest, UnauthorizedBatchesKeepEveryAgentsTurnsPending) {
  const test::PastSessions past = fill_home();
  server.set_handler("POST", testing::kEventBatchRoute, [](const auto&) { return FakeAnswer::json(401, "{}"); });
  run_setup(slot, services, "srv", server.url(), good_token());
  std::vector<std::size_t> pending;
  // Nothing can be delivered, so each agent's pending count is all of its turns.
  for (const auto& a : past.agents) pending.push_back(a.turns);
  // Windows keep the counts of a successful import, since capture doesn't depend on delivery; just
  // their status stays running.
  EXPECT_EQ(server.requests().back().body,
            expected_document({{0, 5, 6}, {0, 1, 2}, {0, 4, 4}}, past, pending, std::nullopt, "sending"));
  EXPECT_FALSE(fs::exists(state_dir / "imported.json"));
  // The queue holds one file for each turn, ready for a later delivery.
  EXPECT_EQ(list_record_files(state_dir / "queue").size(), past.turns());
  // The set-up itself counts as finished although the progress is still in the sending phase.
  EXPECT_TRUE(std::holds_alternative<SetupFinished>(slot.run->status));
}

}  // namespace
}  // namespace torvel::coding_agents
