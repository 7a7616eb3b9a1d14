// `agents import` as the built binary runs it: its progress line, its wait for delivery and its
// failures.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "base/files.hpp"
#include "base/process.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/import/import_run.hpp"
#include "coding_agents/import/imported_sessions.hpp"
#include "integration/upload/upload_fixture.hpp"
#include "support/claude_sessions.hpp"
#include "support/past_sessions.hpp"
#include "integration/import/unreadable_store.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;

// Runs the built binary's `agents import` against a fake server and checks its exit code, its
// exact progress text, the events delivered and what stays in the queue and in imported.json. Most
// tests lay out past sessions under the test's home folder, save the server, connect agents and
// then run the import, some of them twice to see finished work skipped or failed work resumed.
// Expected counts come from the session fixtures, and the line helper turns them into the text to
// compare. Failures are staged with damaged stores, refused deliveries, a tiny tmpfs and errors
// injected by strace.
base::RunResult run_agents_import() {
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  return base::run_process(base::Command{TORVEL_EXE, {"agents", "import"}}, options);
}

// Below the progress line: the chat row of the past sessions that cannot be read is never imported.
const std::string kBrokenCursorChat = "\nCursor CLI: 1 session(s) weren’t imported: Cursor chat broken is gone";

// Must match the program's text to the letter. For example, line(2, 2, 3, 0) gives "2 of 2
// session(s) read, 3 turn(s) queued, 0 waiting to send" after a carriage return. There is no
// newline, so successive progress lines simply follow each other in the captured text.
std::string line(int read, int total, int turns, int waiting) {
  return "\r" + std::to_string(read) + " of " + std::to_string(total) + " session(s) read, " + std::to_string(turns) +
         " turn(s) queued, " + std::to_string(waiting) + " waiting to send";
}

TEST_F(UploadTest, ImportWithNothingConnectedPrintsTwoLinesAndSucceeds) {
  const base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 0) << r.stderr_text;
  // The progress line is printed at the start and again at the end, even when nothing changed in
  // between.
  EXPECT_EQ(r.stderr_text, line(0, 0, 0, 0) + line(0, 0, 0, 0));
  EXPECT_EQ(r.stdout_text, "");
}

TEST_F(UploadTest, ImportWaitsForEarlierRecordsAndStopsOnALastError) {
  save_server();
  enqueue("t1");
  enqueue("t2");
  base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 0) << r.stderr_text;
  // The two records queued before the run count as waiting from the first line on, while the
  // queued number stays 0 because it counts only turns that this run adds.
  EXPECT_EQ(r.stderr_text.substr(0, line(0, 0, 0, 2).size()), line(0, 0, 0, 2));
  EXPECT_TRUE(r.stderr_text.ends_with(line(0, 0, 0, 0))) << r.stderr_text;
  EXPECT_EQ(server.accepted_event_ids().size(), 2u);

  // The server no longer takes the turns: the mode still ends, the records stay.
  server.set_handler("POST", testing::kEventBatchRoute, [](const auto&) { return FakeAnswer::json(401, "{}"); });
  enqueue("t3");
  r = run_agents_import();
  // A refused delivery alone is not a failed import: the exit code stays 0 and the record is kept
  // for a later run.
  EXPECT_EQ(r.status.code, 0) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(line(0, 0, 0, 1))) << r.stderr_text;
  EXPECT_EQ(list_record_files(state_dir / "queue").size(), 1u);
}

TEST_F(UploadTest, ImportFailsOnAnUnreadableConfig) {
  // A folder stands where the config file belongs, so reading it fails whatever the user's
  // permissions are.
  fs::create_directories(state_dir / "config.json" / "inside");
  const base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 1);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.stderr_text.rfind("torvel: failed to read " + (state_dir / "config.json").string(), 0), 0u)
      << r.stderr_text;
}

// The second pass ends without an error because it had nothing to send. If its summary replaced
// the first one, the refusal would be forgotten while the record is still waiting.
TEST_F(UploadTest, APassThatFindsNothingDueLeavesTheRefusalAsTheNewestResult) {
  save_server();
  enqueue("t1");
  server.set_handler("POST", testing::kEventBatchRoute, [](const auto&) { return FakeAnswer::json(401, "{}"); });
  SyncWorker worker = spawn_sync_worker(false);
  PassTracker passes;
  passes.request(worker);  // refused: the record waits a minute
  passes.request(worker);  // finds nothing due
  while (passes.unanswered > 0) passes.take_until(worker, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // One received id shows that the second pass really sent nothing.
  EXPECT_EQ(server.received_event_ids().size(), 1u);
  EXPECT_TRUE(passes.last_failed());
  ASSERT_TRUE(passes.last);
  EXPECT_EQ(std::get<SyncPassSummary>(*passes.last).last_error, "HTTP 401: {}");
}

// The agents connected to the fake server.
void connect(const std::vector<AgentKind>& kinds, const QueueDestination& d) {
  // Starts from an empty state, so only the agents in `kinds` are connected after the write.
  IntegrationState state;
  for (AgentKind kind : kinds) {
    AgentState a;
    a.agent_name = std::string(agent_id(kind)) + "-on-test";
    a.capture_content = true;
    a.binding = InstallationBinding{d.cluster_name, d.cluster_url, d.principal_id};
    state.agents.emplace(std::string(agent_id(kind)), a);
  }
  write_integration_state(state);
}
void connect_all(const QueueDestination& d) { connect({kAllAgents.begin(), kAllAgents.end()}, d); }
void connect_only(AgentKind kind, const QueueDestination& d) { connect({kind}, d); }

TEST_F(UploadTest, ImportOfFourAgentsPastSessionsDeliversEachTurnOnce) {
  // Taken once and shared with the fixture, because the expected times below are offsets from this
  // same moment.
  const base::Timestamp now = base::system_clock().now();
  const test::PastSessions past = test::fill_past_sessions(home_.home(), now);
  save_server();
  connect_all(dest());
  // The listed count includes Cursor's broken chat. A session that fails still counts as read, so
  // the line reaches n of n.
  const int n = static_cast<int>(past.listed());
  const int turns = static_cast<int>(past.turns());

  base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 1) << r.stderr_text;
  // The first newline must be the one that opens kBrokenCursorChat. That constant plus a final
  // newline ends the output, so it sits at the size minus the constant's length minus 1. An
  // earlier newline would mean other output among the progress lines.
  EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - kBrokenCursorChat.size() - 1) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(line(n, n, turns, 0) + kBrokenCursorChat + "\n")) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "");
  const auto received = server.received_event_ids();
  EXPECT_EQ(received.size(), past.turns());
  // The total alone would also fit one lost turn and one sent twice. Equal numbers of ids and of
  // distinct ids rule that out.
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), past.turns());

  // Every session that could be read, at its last change; not Cursor's broken chat.
  const fs::path sub = past.claude_transcript.parent_path() / past.claude_transcript.stem() / "subagents/agent-a91f3c2.jsonl";
  // Claude and Codex sessions are keyed by the path of their file, Cursor's by chat id. The
  // subagent's transcript has an entry and a time of its own, apart from the session it belongs
  // to.
  const std::map<std::string, base::Timestamp> expected{
      {"claude/" + past.claude_transcript.string(), {now.seconds - 3600, 0}},
      {"claude/" + sub.string(), {now.seconds - 7200, 0}},
      {"codex/" + past.codex_rollout.string(), {now.seconds - 12 * 3600, 0}},
      {"codex/" + past.codex_archived.string(), {now.seconds - 60 * 86400, 0}},
      {"cursor/chat-1", {now.seconds - 40 * 86400, 0}},
      {"cursor/cli-1", {now.seconds - 41 * 86400, 0}},
  };
  const ImportedSessions imported = read_imported_sessions();
  // The six entries above and the three OpenCode sessions checked below make nine. A broken chat
  // recorded by mistake would make it ten.
  EXPECT_EQ(imported.sessions.size(), expected.size() + 3) << base::read_file(state_dir / "imported.json");
  for (const auto& [key, at] : expected) {
    ASSERT_TRUE(imported.sessions.contains(key)) << key;
    EXPECT_EQ(imported.sessions.at(key), at) << key;
  }
  for (const char* id : {"ses_d7cca0ee0ffeB4ujqdAoChChd5", "ses_d7cc961beffeNyeaFGCRxmfFiD", "ses_d7cc911f8ffetpi3UeEL9EDAAO"})
    EXPECT_TRUE(imported.sessions.contains(std::string("opencode/") + id)) << id;

  // A second run finds everything else recorded and queues nothing.
  r = run_agents_import();
  // The broken chat was not recorded, so it is tried again and fails again. That is why the exit
  // code is still 1 although no turn is queued.
  EXPECT_EQ(r.status.code, 1) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(line(n, n, 0, 0) + kBrokenCursorChat + "\n")) << r.stderr_text;
  EXPECT_EQ(server.received_event_ids().size(), past.turns());
}

TEST_F(UploadTest, ImportGoesOnPastAnAgentWhoseStoreCannotBeRead) {
  const test::PastSessions past = test::fill_past_sessions(home_.home(), base::system_clock().now());
  // Replaces the store just written with bytes that have no SQLite header, which SQLite reports as
  // "file is not a database".
  base::write_file(home_.home() / ".local/share/opencode/opencode.db", std::string(4096, 'x'));
  save_server();
  connect_all(dest());
  // Index 2 is OpenCode's share. Its sessions cannot even be listed, so they are missing from the
  // total as well as from the number read.
  const int n = static_cast<int>(past.listed() - past.agents[2].listed);
  const int turns = static_cast<int>(past.turns() - past.agents[2].turns);
  const base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 1) << r.stderr_text;
  // The two failures differ in kind: OpenCode's whole store is unreadable, while Cursor loses a
  // single chat. Each gets its own line below the progress.
  EXPECT_TRUE(r.stderr_text.ends_with(line(n, n, turns, 0) + "\nOpenCode: past sessions weren’t imported: file is not a database" +
                                      kBrokenCursorChat + "\n"))
      << r.stderr_text;
  EXPECT_EQ(server.received_event_ids().size(), static_cast<std::size_t>(turns));
  for (const auto& [key, at] : read_imported_sessions().sessions) EXPECT_NE(key.rfind("opencode/", 0), 0u) << key;
}

// A fork of a two-turn session, made with the real Codex, in Codex's folder beside its parent:
// each turn delivered once, with the usage its own records give it (the fork's counters
// continue from the parent's total).
TEST_F(UploadTest, ImportOfARealCodexForkDeliversEachTurnOnceWithItsOwnTokens) {
  const fs::path fixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/codex/fork";
  const fs::path day = home_.home() / ".codex/sessions/2026/12/18";
  fs::create_directories(day);
  std::map<std::string, base::Json> recorded;  // the last `turn_token_usage` of each turn
  for (const char* name : {"parent.jsonl", "fork.jsonl"}) {
    const std::string text = base::read_file(fixtures / name);
    // The session id stands in the first record of the file and has to appear in the rollout's
    // file name too.
    const std::string id = base::parse_json(text.substr(0, text.find('\n')))["payload"]["id"].get<std::string>();
    base::write_file(day / ("rollout-2026-12-18T01-52-19-" + id + ".jsonl"), text);
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      const base::Json j = base::parse_json(l);
      // Later records of a turn overwrite earlier ones, so the last usage remains. The key is the
      // turn id across both files, so a turn found in parent and fork counts once, which gives
      // three turns in all.
      if (j["type"] == "token_usage_record") recorded[j["payload"]["turn_id"].get<std::string>()] = j["payload"]["turn_token_usage"];
    }
  }
  ASSERT_EQ(recorded.size(), 3u);
  save_server();
  connect_all(dest());
  const base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 0) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(line(2, 2, 3, 0))) << r.stderr_text;

  std::map<std::string, int> delivered;
  for (const testing::FakeRequest& req : server.requests()) {
    // The query string is cut off before the comparison, and requests to other routes are passed
    // over.
    if (req.method != "POST" || req.target.substr(0, req.target.find('?')) != testing::kEventBatchRoute) continue;
    const base::Json batch = base::parse_json(req.body);
    for (const base::Json& e : batch.at("events")) {
      const std::string turn = e["turn"]["id"].get<std::string>();
      ++delivered[turn];
      const base::Json& u = recorded.at(turn);
      const base::Json& call = e["turn"]["llm_calls"][0];
      // The recorded input count includes the cached tokens, while the event reports them apart.
      // With 1000 input tokens of which 800 were cached, the event must carry 200 input tokens and
      // 800 cache reads.
      EXPECT_EQ(call["input_tokens"], u["input_tokens"].get<std::uint64_t>() - u["cached_input_tokens"].get<std::uint64_t>()) << turn;
      EXPECT_EQ(call["cache_read_tokens"], u["cached_input_tokens"]) << turn;
      EXPECT_EQ(call["output_tokens"], u["output_tokens"]) << turn;
    }
  }
  EXPECT_EQ(delivered.size(), 3u);
  for (const auto& [turn, times] : delivered) EXPECT_EQ(times, 1) << turn;
}

// Runs the one test body below for each entry of kUnreadableStores, with only that entry's agent
// connected.
class UnreadableStoreTest : public UploadTest, public ::testing::WithParamInterface<UnreadableStore> {};

TEST_P(UnreadableStoreTest, IsReportedOnTheAgentsLineAndImportedOnceReadable) {
  const UnreadableStore& c = GetParam();
  const test::PastSessions past = test::fill_past_sessions(home_.home(), base::system_clock().now());
  save_server();
  connect_only(c.kind, dest());
  const test::PastSessionCounts& counts = past.agents[static_cast<std::size_t>(c.kind)];
  // Without any turns to import, the zeros expected after the fault would prove nothing.
  ASSERT_GT(counts.turns, 0u);

  StoreFault fault(c, home_.home());
  base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 1) << r.stderr_text;
  // A store that fails as a whole adds nothing to the total, so the line says 0 of 0, unlike a
  // single broken chat, which is counted.
  EXPECT_TRUE(r.stderr_text.ends_with(line(0, 0, 0, 0) + "\n" + std::string(agent_display_name(c.kind)) +
                                      ": past sessions weren’t imported: " + fault.error() + "\n"))
      << r.stderr_text;
  EXPECT_TRUE(server.received_event_ids().empty());
  // Nothing may be recorded here, or the run after the repair would skip these sessions.
  EXPECT_TRUE(read_imported_sessions().sessions.empty());

  // Readable again: the next run imports them (all but Cursor's broken chat).
  fault.repair();
  r = run_agents_import();
  // Repairing the store does not bring back a chat that is broken in itself, so an agent with such
  // a session still ends with exit code 1 and the failure line. The others must end cleanly, with
  // no newline at all.
  const std::string failed = counts.failed > 0 ? kBrokenCursorChat + "\n" : "";
  EXPECT_EQ(r.status.code, counts.failed > 0 ? 1 : 0) << r.stderr_text;
  // Here `failed` already includes its closing newline, so its length alone gives the position of
  // the first newline.
  EXPECT_EQ(r.stderr_text.find('\n'), failed.empty() ? std::string::npos : r.stderr_text.size() - failed.size())
      << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(line(static_cast<int>(counts.listed), static_cast<int>(counts.listed),
                                           static_cast<int>(counts.turns), 0) + failed))
      << r.stderr_text;
  EXPECT_EQ(server.received_event_ids().size(), counts.turns);
  EXPECT_EQ(read_imported_sessions().sessions.size(), counts.listed - counts.failed);
}

// The name function puts the store into the test's name. GoogleTest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, UnreadableStoreTest, ::testing::ValuesIn(kUnreadableStores),
                         [](const auto& info) { return unreadable_store_name(info.param); });

// The real CLI's store holding a session of two turns and its `--continue --fork` with a third:
// each turn reaches the server once, with its own tokens.
TEST_F(UploadTest, ImportOfAnOpenCodeForkSendsEachTurnOnce) {
  const fs::path store = home_.home() / ".local/share/opencode/opencode.db";
  fs::create_directories(store.parent_path());
  fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/opencode/fork.db", store);
  save_server();
  connect_only(AgentKind::OpenCode, dest());

  const base::RunResult r = run_agents_import();
  EXPECT_EQ(r.status.code, 0) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(line(2, 2, 3, 0))) << r.stderr_text;
  // A multiset keeps repeats, so a turn sent twice would make the comparison fail where a set
  // would hide it.
  std::multiset<std::pair<std::string, std::uint64_t>> turns;  // prompt, input tokens
  for (const auto& request : server.requests()) {
    if (request.target.substr(0, request.target.find('?')) != testing::kEventBatchRoute) continue;
    const base::Json batch = base::parse_json(request.body);
    for (const auto& event : batch["events"]) {
      turns.emplace(event["turn"]["prompt"].get<std::string>(),
                    event["turn"]["llm_calls"][0]["input_tokens"].get<std::uint64_t>());
    }
  }
  EXPECT_EQ(turns, (std::multiset<std::pair<std::string, std::uint64_t>>{
                       {"first prompt", 111}, {"second prompt", 222}, {"third prompt", 333}}));
}

TEST_F(UploadTest, ImportAgainstAServerThatRefusesTheSignInKeepsTheTurns) {
  const test::PastSessions past = test::fill_past_sessions(home_.home(), base::system_clock().now());
  save_server();
  connect_all(dest());
  server.set_handler("POST", testing::kEventBatchRoute, [](const auto&) { return FakeAnswer::json(401, "{}"); });
  const int n = static_cast<int>(past.listed());
  const int turns = static_cast<int>(past.turns());
  const base::RunResult r = run_agents_import();
  // The exit code comes from the broken chat, not from the refused sign-in, which by itself leaves
  // it at 0.
  EXPECT_EQ(r.status.code, 1) << r.stderr_text;
  // Queued and waiting are the same number, because not one of the new turns could be delivered.
  EXPECT_TRUE(r.stderr_text.ends_with(line(n, n, turns, turns) + kBrokenCursorChat + "\n")) << r.stderr_text;
  EXPECT_EQ(list_record_files(state_dir / "queue").size(), past.turns());
  // A session is recorded only after its turns are delivered, so with every batch refused the file
  // is not even created.
  EXPECT_FALSE(fs::exists(state_dir / "imported.json"));
}

// `agents import` in a mount namespace of its own, with the queue folder on a tmpfs of `size`,
// run under `wrapper` (a program and its arguments) when given. Exit 99: no tmpfs to be had.
base::RunResult run_agents_import_on_tmpfs(const fs::path& queue, const std::string& size,
                                           const std::vector<std::string>& wrapper = {}) {
  // The folder and the size arrive as environment variables and the command as arguments, so
  // nothing has to be quoted into the script. Either a failed mkdir or a failed mount leads to
  // exit 99. The exec lets the import's own exit code through. The tmpfs goes away with its
  // namespace, so records left on it are not there for a later run.
  const std::string script =
      "mkdir -p \"$Q\" && mount -t tmpfs -o size=\"$SIZE\" tmpfs \"$Q\" || exit 99\n"
      "exec \"$@\"\n";
  // The last "sh" becomes the script's $0, so that "$@" starts with the wrapper, or with the
  // program when there is none.
  base::Command c{"/usr/bin/unshare", {"-m", "/bin/sh", "-c", script, "sh"}};
  c.args.insert(c.args.end(), wrapper.begin(), wrapper.end());
  c.args.insert(c.args.end(), {TORVEL_EXE, "agents", "import"});
  c.set_env("Q", queue.string()).set_env("SIZE", size);
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(120);
  return base::run_process(c, options);
}

// Tries a command that does nothing in a new mount namespace. It does not try the tmpfs mount
// itself, so callers still have to look for exit code 99.
bool can_mount_tmpfs() {
  return base::run_process(base::Command{"/usr/bin/unshare", {"-m", "/bin/true"}}).status.code == 0;
}

// The numbers and the error text that import_end takes from the end of a run's output.
struct ImportEnd {
  std::uint64_t queued = 0;
  std::uint64_t failed = 0;
  std::string error;
};

// The last progress line of a run that read `sessions` Claude Code sessions and sent everything,
// followed by the line of the sessions that failed; fails the test when the output is not so.
ImportEnd import_end(const base::RunResult& r, std::size_t sessions) {
  // The session count is filled in twice, so for 8 sessions the line must start with "8 of 8". The
  // three groups capture the turns queued, the sessions failed and the error text.
  const std::regex end(fmt::format("\r{0} of {0} session\\(s\\) read, (\\d+) turn\\(s\\) queued, 0 waiting to send\n"
                                   "Claude Code: (\\d+) session\\(s\\) weren’t imported: ([^\n]*)\n$",
                                   sessions));
  std::smatch m;
  const std::string err = r.stderr_text;
  // Without any carriage return rfind gives npos, which substr would reject with an exception.
  // Capping it at the length yields an empty string, which is then reported as a mismatch.
  const std::string last = err.substr(std::min(err.size(), err.rfind('\r')));
  if (!std::regex_match(last, m, end)) {
    ADD_FAILURE() << "unexpected end: " << err;
    return {};
  }
  return {std::stoull(m[1]), std::stoull(m[2]), m[3]};
}

// For imports that fail part way, with Claude Code alone connected. Each test fills `sessions`
// itself, because their sizes decide which commits fail, and the helpers compare the server and
// imported.json with that list.
class ImportFailures : public UploadTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!can_mount_tmpfs()) GTEST_SKIP() << "no private mount namespace here: no small file system can be mounted";
    save_server();
    connect_only(AgentKind::Claude, dest());
  }

  std::set<std::string> accepted() const {
    const auto ids = server.accepted_event_ids();
    return {ids.begin(), ids.end()};
  }

  // The sessions `imported.json` names.
  std::size_t recorded() const {
    std::size_t n = 0;
    const ImportedSessions imported = read_imported_sessions();
    // Adds 1 for each of this test's sessions that is recorded and 0 for the others.
    for (const auto& s : sessions) n += imported.sessions.contains(imported_session_key(AgentKind::Claude, s.path.string()));
    return n;
  }

  // A later run with room enough imports the rest, and every turn reaches the server.
  void later_run_imports_the_rest() {
    // Runs without the tmpfs, on the ordinary queue folder. Comparing sets allows a turn from the
    // failed run to be sent again, as long as none is missing.
    const base::RunResult r = run_agents_import();
    EXPECT_EQ(r.status.code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find('\n'), std::string::npos) << r.stderr_text;
    EXPECT_EQ(recorded(), sessions.size());
    std::set<std::string> all;
    for (const auto& s : sessions) all.insert(s.event_ids.begin(), s.event_ids.end());
    EXPECT_EQ(accepted(), all);
  }

  std::vector<ClaudeSessionFile> sessions;
};

// The queue on a file system of 1 MiB (256 pages, a record each): the session of 400 turns can
// never fit, the others fit as delivery frees room. The count is what reached the queue.
TEST_F(ImportFailures, OnAFullFileSystemNameTheFailedSessionsAndCountWhatWasQueued) {
  // The seven small sessions hold 140 turns together and fit into 256 pages, while the 400 turns
  // at index 3 cannot fit at once.
  sessions = write_claude_sessions(home_.home(), {20, 20, 20, 400, 20, 20, 20, 20});
  const base::RunResult r = run_agents_import_on_tmpfs(state_dir / "queue", "1m");
  if (r.status.code == 99) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.stderr_text;
  EXPECT_EQ(r.status.code, 1) << r.stderr_text;
  const ImportEnd end = import_end(r, sessions.size());
  // The large session may use up the space just when a small one needs it, so the number of
  // failures depends on timing and only the minimum is fixed.
  EXPECT_GE(end.failed, 1u);
  EXPECT_NE(end.error.find("No space left on device (os error 28)"), std::string::npos) << end.error;
  // Turns of a session that failed part way count too, because the records it did queue are
  // delivered.
  EXPECT_EQ(end.queued, accepted().size());
  EXPECT_EQ(recorded(), sessions.size() - end.failed);
  EXPECT_FALSE(read_imported_sessions().sessions.contains(imported_session_key(AgentKind::Claude, sessions[3].path.string())));
  later_run_imports_the_rest();
}

// Every session's commit fails at its 40th naming (each runs on a thread of its own): 39 records
// of each stay queued and are delivered, and that is what the line counts.
TEST_F(ImportFailures, ASessionCommittedInPartCountsTheTurnsItQueued) {
  if (!base::path_exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  // With 60 turns each, every session gets past its 40th record and so meets the injected error.
  sessions = write_claude_sessions(home_.home(), std::vector<int>(8, 60));
  // The 64 MiB are more than enough for 480 records, so the injected error is the only shortage of
  // space. The traced calls are those that can give a file its final name, and strace makes the
  // 40th fail without carrying it out.
  const base::RunResult r = run_agents_import_on_tmpfs(
      state_dir / "queue", "64m",
      // LeakSanitizer cannot work under ptrace: a sanitizer build's traced child runs without it.
      {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
       "trace=linkat,rename,renameat,renameat2", "-e",
       "inject=linkat,rename,renameat,renameat2:error=ENOSPC:when=40"});
  if (r.status.code == 99) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.stderr_text;
  EXPECT_EQ(r.status.code, 1) << r.stderr_text;
  const ImportEnd end = import_end(r, sessions.size());
  // Eight sessions with 39 records each give 312 turns, out of 480.
  EXPECT_EQ(end.queued, 8u * 39u);
  EXPECT_EQ(end.failed, 8u);
  EXPECT_TRUE(std::regex_match(end.error, std::regex("failed to atomically write .*\\.json: No space left on device \\(os error 28\\)")))
      << end.error;
  EXPECT_EQ(accepted().size(), 8u * 39u);
  // Although 312 turns arrived, no session is complete, so none is recorded and the later run
  // takes up all eight again.
  EXPECT_EQ(recorded(), 0u);
  later_run_imports_the_rest();
}

}  // namespace
}  // namespace torvel::coding_agents
