#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/coding_agent_events.hpp"
#include "support/report_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using torvel::base::read_file;
using torvel::base::write_file;
using torvel::test::ReportRun;
using torvel::test::run_report;

namespace {

const std::string kSession = "7d1c6b2e-5a43-4f0e-9c1d-2b8e6f4a9c10";

ReportRun report(const fs::path& dir, const std::string& payload, const std::string& agent = "claude") {
  return run_report(agent, dir / "payload.json", payload);
}

std::vector<fs::path> queued(const fs::path& state) {
  std::vector<fs::path> out;
  fs::path dir = state / "queue" / torvel::coding_agents::queue_dir_name(torvel::test::destination());
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  return out;
}

struct ClaudeReport : ::testing::Test {
  torvel::test::TempHome home;
  torvel::test::TempDir state;
  torvel::test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.path().string()};
  torvel::test::TempDir project;
  torvel::test::AdoptedProcesses adopted;  // the `agents sync` runs the reports start
  fs::path transcript = project / (kSession + ".jsonl");

  void SetUp() override {
    const fs::path fixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude";
    fs::copy_file(fixtures / "session.jsonl", transcript);
    fs::path sub = project / kSession / "subagents";
    fs::create_directories(sub);
    fs::copy_file(fixtures / "agent-a91f3c2.jsonl", sub / "agent-a91f3c2.jsonl");
    fs::copy_file(fixtures / "agent-a91f3c2.meta.json", sub / "agent-a91f3c2.meta.json");
  }

  std::string stop_payload() const { return stop_payload_for(kSession, transcript); }

  static std::string stop_payload_for(const std::string& session, const fs::path& path) {
    return R"({"session_id":")" + session + R"(","transcript_path":")" + path.string() +
           R"(","cwd":"/home/dev/shop","permission_mode":"default","hook_event_name":"Stop","stop_hook_active":false})";
  }

  // Another session beside the first: its transcript path, with a copy of the subagent run.
  fs::path another_session(const std::string& session) const {
    const fs::path fixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude";
    fs::path sub = project / session / "subagents";
    fs::create_directories(sub);
    fs::copy_file(fixtures / "agent-a91f3c2.jsonl", sub / "agent-a91f3c2.jsonl");
    fs::copy_file(fixtures / "agent-a91f3c2.meta.json", sub / "agent-a91f3c2.meta.json");
    return project / (session + ".jsonl");
  }

  // Queued records per session.
  std::map<std::string, int> queued_per_session() const {
    std::map<std::string, int> out;
    for (const fs::path& f : queued(state.path())) {
      out[torvel::base::parse_json(read_file(f))["event"]["session"]["source_id"].get<std::string>()]++;
    }
    return out;
  }
};

TEST_F(ClaudeReport, StopQueuesCompletedTurnsOnceAndStartsSync) {
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);

  ReportRun run = report(project.path(), stop_payload());
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");

  // Two completed turns of the session and the one of its subagent.
  auto files = queued(state.path());
  ASSERT_EQ(files.size(), 3u) << run.out;
  std::map<std::string, int> per_session;
  for (const fs::path& f : files) {
    auto record = torvel::base::parse_json(read_file(f));
    EXPECT_EQ(f.stem().string(), record["event"]["event_id"].get<std::string>());
    per_session[record["event"]["session"]["source_id"].get<std::string>()]++;
  }
  EXPECT_EQ(per_session[kSession], 2);
  EXPECT_EQ(per_session[kSession + ":agent-a91f3c2"], 1);

  // Report lines: a UTC time with "+00:00", a space, the message.
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00 .+)");
  std::istringstream lines(run.out);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_GT(count, 0);

  // The detached `agents sync` child ran over the queue: its lock file is there once it ended.
  EXPECT_TRUE(adopted.wait());
  EXPECT_TRUE(fs::exists(state / "queue" / ".sync.lock")) << "agents sync did not run";

  // The hook runs again: nothing new is queued.
  run = report(project.path(), stop_payload());
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(queued(state.path()).size(), 3u);
}

TEST_F(ClaudeReport, FailuresEndTheModeWithTheirMessage) {
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  struct Case {
    std::string agent;
    std::string payload;
    std::string err;
  } cases[] = {
      {"Claude", "{}", "torvel: unknown agent 'Claude' \u2014 known agents: claude, codex, opencode, cursor\n"},
      {"claude", "not json", "torvel: Claude hook payload is not expected JSON; got: not json: "},
      {"claude", "{\"session_id\":\"\xff\"}", "torvel: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    ReportRun run = report(project.path(), c.payload, c.agent);
    EXPECT_EQ(run.code, 1) << c.payload;
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(queued(state.path()).empty());
}

TEST_F(ClaudeReport, OneSessionFailingStillQueuesTheOthersAndStartsSync) {
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  write_file(project / kSession / "subagents" / "agent-a91f3c2.meta.json", "{broken");

  ReportRun run = report(project.path(), stop_payload());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("agent-a91f3c2.meta.json is not the expected JSON"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find(" capture failed: "), std::string::npos) << run.out;
  EXPECT_EQ(queued(state.path()).size(), 2u);  // the main session's two turns
  EXPECT_TRUE(adopted.wait());
  EXPECT_TRUE(fs::exists(state / "queue" / ".sync.lock")) << "agents sync did not run";
}

TEST_F(ClaudeReport, ACaptureErrorIsReportedAndDecidesTheStatus) {
  // Claude Code is not installed: each session's capture fails, every one is still tried.
  ReportRun run = report(project.path(), stop_payload());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("torvel: "), std::string::npos);
  std::istringstream lines(run.out);
  int failed = 0;
  for (std::string l; std::getline(lines, l);) failed += l.find(" capture failed: ") != std::string::npos;
  EXPECT_EQ(failed, 2) << run.out;  // the session and its subagent
  EXPECT_TRUE(queued(state.path()).empty());
  EXPECT_FALSE(fs::exists(state / "queue" / ".sync.lock"));
}

// Files that are no regular files fail their own session at once; every other session of the
// hook is still read and queued.
TEST_F(ClaudeReport, FilesThatAreNotRegularFailOnlyTheirSession) {
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  const fs::path fixture = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude/session.jsonl";
  struct Case {
    std::string session;
    std::function<fs::path(const fs::path& transcript)> make;  // gives the file that fails
    std::string reason;
    int main_turns;
  } cases[] = {
      {"fifo",
       [](const fs::path& t) {
         EXPECT_EQ(::mkfifo(t.c_str(), 0600), 0);
         return t;
       },
       "not a regular file", 0},
      {"zero",
       [](const fs::path& t) {
         fs::create_symlink("/dev/zero", t);
         return t;
       },
       "not a regular file", 0},
      {"huge",
       [](const fs::path& t) {
         write_file(t, "");
         fs::resize_file(t, (std::uintmax_t{2} << 30) + 1);  // sparse
         return t;
       },
       "larger than 2147483648 bytes", 0},
      {"meta-fifo",
       [&](const fs::path& t) {
         fs::copy_file(fixture, t);
         const fs::path meta = t.parent_path() / "meta-fifo" / "subagents" / "agent-a91f3c2.meta.json";
         fs::remove(meta);
         EXPECT_EQ(::mkfifo(meta.c_str(), 0600), 0);
         return meta;
       },
       "not a regular file", 2},
  };
  for (const Case& c : cases) {
    const fs::path transcript = another_session(c.session);
    const fs::path failing = c.make(transcript);
    ReportRun run = report(project.path(), stop_payload_for(c.session, transcript));
    EXPECT_EQ(run.code, 1) << c.session;
    const std::string what = failing == transcript ? "failed to read transcript " : "failed to read ";
    EXPECT_NE(run.out.find(" capture failed: " + what + failing.string() + ": " + c.reason + "\n"), std::string::npos)
        << c.session << "\n" << run.out;
    auto per_session = queued_per_session();
    EXPECT_EQ(per_session[c.session], c.main_turns) << c.session;
    EXPECT_EQ(per_session[c.session + ":agent-a91f3c2"], c.main_turns == 0 ? 1 : 0) << c.session;
  }
}

// The transcript of `claude -p "say hi"` as its Stop hook found it (Claude Code 2.1.349): one
// complete turn, queued at once.
TEST_F(ClaudeReport, RealStopTranscriptQueuesItsTurn) {
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  const std::string session = "fe5397fc-a3db-4469-a687-82cf94b12636";
  const fs::path path = project / (session + ".jsonl");
  fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude/say-hi-at-stop.jsonl", path);
  ReportRun run = report(project.path(), stop_payload_for(session, path));
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  auto files = queued(state.path());
  ASSERT_EQ(files.size(), 1u) << run.out;
  auto turn = torvel::base::parse_json(read_file(files[0]))["event"]["turn"];
  EXPECT_EQ(turn["prompt"], "say hi");
  EXPECT_EQ(turn["response"], "Hi!");
}

// Lines the readers once lost, or accepted with something after them.
TEST_F(ClaudeReport, NumbersBeyond64BitsKeepTheirLine) {
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  const std::string input = R"({"big":100000000000000000000,"pi":3.14159265358979323846264338})";
  auto answer = [](const std::string& uuid, const std::string& parent, int second, const std::string& id,
                   const std::string& stop, const std::string& content) {
    return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent +
           R"(","sessionId":"n","timestamp":"2025-11-04T10:00:0)" + std::to_string(second) +
           R"(.000Z","message":{"id":")" + id + R"(","model":"m","role":"assistant","stop_reason":")" + stop +
           R"(","content":)" + content + R"(,"usage":{"input_tokens":1,"output_tokens":1}}})" + "\n";
  };
  const std::string text =
      R"({"type":"user","uuid":"u1","sessionId":"n","timestamp":"2025-11-04T10:00:01.000Z","message":{"role":"user","content":"work it out"}})"
      "\n" +
      answer("a1", "u1", 2, "m1", "tool_use", R"([{"type":"tool_use","id":"t1","name":"Calc","input":)" + input + "}]") +
      R"({"type":"user","uuid":"r1","parentUuid":"a1","sessionId":"n","timestamp":"2025-11-04T10:00:03.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})"
      "\n" +
      answer("a2", "r1", 4, "m2", "end_turn", R"([{"type":"text","text":"done"}])");
  const fs::path path = project / "n.jsonl";
  write_file(path, text);
  ReportRun run = report(project.path(), stop_payload_for("n", path));
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  auto files = queued(state.path());
  ASSERT_EQ(files.size(), 1u) << run.out;
  auto turn = torvel::base::parse_json(read_file(files[0]))["event"]["turn"];
  EXPECT_EQ(turn["llm_calls"].size(), 2u);
  ASSERT_EQ(turn["tool_calls"].size(), 1u);
  EXPECT_EQ(turn["tool_calls"][0]["arguments"].dump(), R"({"big":1e+20,"pi":3.141592653589793})");
}

TEST_F(ClaudeReport, NothingHidesBehindANulByte) {
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  const std::string payload = stop_payload();
  const std::string column = std::to_string(payload.size() + 1);
  for (const std::string& tail : {std::string("\0 this is not JSON {{{", 22), std::string("\0", 1)}) {
    ReportRun run = report(project.path(), payload + tail);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.rfind("torvel: Claude hook payload is not expected JSON; got: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(": trailing characters at line 1 column " + column + "\n"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(queued(state.path()).empty());
}

// A byte that is not UTF-8 loses its line only: the session's turns are still queued.
TEST_F(ClaudeReport, ABrokenByteLosesOnlyItsLine) {
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  const std::string text = read_file(transcript);
  const std::size_t second_line = text.find('\n') + 1;
  struct Case {
    std::string session;
    std::string text;
  } cases[] = {
      {"broken-line", text.substr(0, second_line) + "\xff\n" + text.substr(second_line)},
      {"broken-byte", "\xff" + text},  // inside the first line, which no turn needs
  };
  for (const Case& c : cases) {
    const fs::path path = another_session(c.session);
    write_file(path, c.text);
    ReportRun run = report(project.path(), stop_payload_for(c.session, path));
    EXPECT_EQ(run.code, 0) << c.session << run.err << run.out;
    EXPECT_EQ(queued_per_session()[c.session], 2) << c.session << run.out;
  }
}

// A later hook reads the turns its watermark lists without their tool values: the turns it
// queues are still those one reading of the whole transcript queues. The turn added after the
// first hook has its tool result written under a node of a turn captured before.
TEST_F(ClaudeReport, ALaterHookQueuesWhatOneWholeReadingQueues) {
  auto events = [](const fs::path& state_dir) {
    std::map<std::string, std::string> out;
    for (const fs::path& f : queued(state_dir)) {
      const auto record = torvel::base::parse_json(read_file(f));
      out[f.stem().string()] = record["event"].dump();
    }
    return out;
  };
  const std::string before = read_file(transcript);
  auto line = [](const std::string& type, const std::string& uuid, const std::string& parent, int second,
                 const std::string& message) {
    return R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","parentUuid":")" + parent + R"(","sessionId":")" +
           kSession + R"(","timestamp":"2025-11-04T10:02:)" + std::to_string(10 + second) + R"(.000Z","message":)" +
           message + "}\n";
  };
  const std::string settled_node = "5f2a9c3e-1b4d-4e8f-a0c7-000000000010";  // the first turn's answer
  const std::string after =
      before + line("user", "n1", "5f2a9c3e-1b4d-4e8f-a0c7-000000000019", 0, R"({"role":"user","content":"And the refunds?"})") +
      line("assistant", "n2", "n1", 1,
           R"({"id":"msg_n2","model":"claude-sonnet-4-5","role":"assistant","stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4},)"
           R"("content":[{"type":"tool_use","id":"toolu_n2","name":"Grep","input":{"pattern":"refund"}}]})") +
      line("user", "n3", settled_node, 2,
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_n2","content":"refund.ts:12"}]})") +
      line("assistant", "n4", "n2", 3,
           R"({"id":"msg_n4","model":"claude-sonnet-4-5","role":"assistant","stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":6},)"
           R"("content":[{"type":"text","text":"Refunds round per line too."}]})");

  std::map<std::string, std::string> at_once;
  {
    torvel::test::TempDir other;
    torvel::test::ScopedEnv other_env{"TORVEL_DESKTOP_STATE_DIR", other.path().string()};
    torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
    write_file(transcript, after);
    ReportRun run = report(project.path(), stop_payload());
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    EXPECT_TRUE(adopted.wait());
    at_once = events(other.path());
  }

  torvel::test::install_agent(torvel::coding_agents::AgentKind::Claude);
  write_file(transcript, before);
  ReportRun run = report(project.path(), stop_payload());
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  const auto first = events(state.path());
  write_file(transcript, after);
  run = report(project.path(), stop_payload());
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  auto later = events(state.path());
  EXPECT_EQ(later.size(), at_once.size());
  for (const auto& [id, event] : first) later.erase(id);
  ASSERT_EQ(later.size(), 1u);
  const std::string& added = later.begin()->second;
  EXPECT_EQ(added, at_once[later.begin()->first]);
  EXPECT_NE(added.find(R"("output":"refund.ts:12")"), std::string::npos) << added;
}
}  // namespace
