#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/coding_agent_events.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using torvel::base::read_file;
using torvel::base::write_file;

namespace {

const std::string kSession = "7d1c6b2e-5a43-4f0e-9c1d-2b8e6f4a9c10";

struct ReportRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the built executable as a hook does, with `payload` on standard input.
ReportRun report(const fs::path& dir, const std::string& payload, const std::string& agent = "claude") {
  const fs::path input = dir / "payload.json";
  write_file(input, payload);
  torvel::base::Command cmd{"/bin/sh", {"-c", "exec \"$0\" agents report --agent \"$1\" < \"$2\"", TORVEL_EXE, agent, input.string()}};
  auto result = torvel::base::run_process(cmd, {.time_limit = std::chrono::seconds(30)});
  return {result.status.code, result.stdout_text, result.stderr_text};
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
  fs::path transcript = project / (kSession + ".jsonl");

  void SetUp() override {
    const fs::path fixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude";
    fs::copy_file(fixtures / "session.jsonl", transcript);
    fs::path sub = project / kSession / "subagents";
    fs::create_directories(sub);
    fs::copy_file(fixtures / "agent-a91f3c2.jsonl", sub / "agent-a91f3c2.jsonl");
    fs::copy_file(fixtures / "agent-a91f3c2.meta.json", sub / "agent-a91f3c2.meta.json");
  }

  std::string stop_payload() const {
    return R"({"session_id":")" + kSession + R"(","transcript_path":")" + transcript.string() +
           R"(","cwd":"/home/dev/shop","permission_mode":"default","hook_event_name":"Stop","stop_hook_active":false})";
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

  // The detached `agents sync` child takes the queue's lock file.
  const fs::path lock = state / "queue" / ".sync.lock";
  for (int i = 0; i < 500 && !fs::exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(lock)) << "agents sync did not start";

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
  const fs::path lock = state / "queue" / ".sync.lock";
  for (int i = 0; i < 500 && !fs::exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(lock)) << "agents sync did not start";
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

}  // namespace
