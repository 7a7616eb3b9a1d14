#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "coding_agents/agents/codex/pending_turn_store.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/coding_agent_events.hpp"
#include "support/report_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using torvel::base::Json;
using torvel::base::parse_json;
using torvel::base::read_file;
using torvel::base::write_file;
using torvel::coding_agents::AgentKind;
using torvel::test::ReportRun;
using torvel::test::run_report;

namespace {

const fs::path kFixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/codex";

ReportRun report(const fs::path& input, const std::string& payload) { return run_report("codex", input, payload); }

std::vector<Json> queued(const fs::path& state) {
  std::vector<Json> out;
  fs::path dir = state / "queue" / torvel::coding_agents::queue_dir_name(torvel::test::destination());
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") out.push_back(parse_json(read_file(e.path()))["event"]);
  }
  return out;
}

struct CodexReport : ::testing::Test {
  torvel::test::TempHome home;
  torvel::test::TempDir state;
  torvel::test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.path().string()};
  torvel::test::TempDir work;
  torvel::test::AdoptedProcesses adopted;  // the `agents sync` runs the reports start
  int runs = 0;

  ReportRun run(const std::string& payload) { return report(work / ("payload-" + std::to_string(runs++) + ".json"), payload); }
};

TEST_F(CodexReport, TheRealCodexHooksQueueEachTurnOnceItsRolloutHasEnded) {
  torvel::test::install_agent(AgentKind::Codex);
  const std::string rollout = read_file(kFixtures / "rollout.jsonl");
  const fs::path final_rollout = work / "rollout.jsonl";
  write_file(final_rollout, rollout);

  // Each payload as Codex gave it, its rollout as it was at that moment.
  std::ifstream hooks(kFixtures / "hooks.txt");
  std::map<std::string, Json> payloads;
  std::string name;
  std::size_t size = 0;
  while (hooks >> name >> size) {
    Json p = parse_json(read_file(kFixtures / name));
    const fs::path copy = work / (name + ".rollout.jsonl");
    write_file(copy, rollout.substr(0, size));
    p["transcript_path"] = copy.string();
    ReportRun r = run(p.dump());
    ASSERT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "");
    payloads[name] = p;
    // Codex runs Stop before it writes the turn's end: nothing is queued yet.
    EXPECT_TRUE(queued(state.path()).empty()) << name;
  }
  ASSERT_EQ(payloads.size(), 6u);

  // The hook's repeat of the first Stop, when the rollout holds the turn's end.
  Json stop = payloads["04-Stop.json"];
  stop["transcript_path"] = final_rollout.string();
  ReportRun r = run(stop.dump());
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<Json> events = queued(state.path());
  ASSERT_EQ(events.size(), 1u);
  const Json& first = events[0];
  EXPECT_EQ(first["session"]["source_id"], stop["session_id"]);
  EXPECT_EQ(first["turn"]["id"], stop["turn_id"]);
  EXPECT_EQ(first["turn"]["prompt"], "Run a command that greets me");
  EXPECT_EQ(first["turn"]["response"], "The tool said hello.");
  const Json& call = first["turn"]["llm_calls"][0];
  EXPECT_EQ(call["model"], "m1");
  EXPECT_EQ(call["provider"], "openai");
  // Counted from zero: the rollout held no count at the prompt. The stand-in model answered
  // 1000 and 2000 input tokens (200 of them cached) and 21 + 22 output tokens.
  EXPECT_EQ(call["input_tokens"], 2800);
  EXPECT_EQ(call["cache_read_tokens"], 200);
  EXPECT_EQ(call["output_tokens"], 43);
  ASSERT_EQ(first["turn"]["tool_calls"].size(), 1u);
  const Json& tool = first["turn"]["tool_calls"][0];
  EXPECT_EQ(tool["id"], "call_1");
  EXPECT_EQ(tool["name"], "Bash");
  EXPECT_EQ(tool["arguments"], parse_json(R"({"command":"echo hello from the tool"})"));
  EXPECT_EQ(tool["output"], "hello from the tool\n");
  EXPECT_TRUE(tool.contains("duration_ms"));

  // The detached `agents sync` child ran over the queue: its lock file is there once it ended.
  EXPECT_TRUE(adopted.wait());
  EXPECT_TRUE(fs::exists(state / "queue" / ".sync.lock")) << "agents sync did not run";

  // The second turn, after its own repeated Stop, counts from where the first one ended.
  stop = payloads["06-Stop.json"];
  stop["transcript_path"] = final_rollout.string();
  ASSERT_EQ(run(stop.dump()).code, 0);
  ASSERT_EQ(run(stop.dump()).code, 0);
  events = queued(state.path());
  ASSERT_EQ(events.size(), 2u);
  const Json& second = events[0]["turn"]["id"] == stop["turn_id"] ? events[0] : events[1];
  EXPECT_EQ(second["turn"]["prompt"], "Thanks, that is all");
  EXPECT_EQ(second["turn"]["llm_calls"][0]["input_tokens"], 2600);
  EXPECT_EQ(second["turn"]["llm_calls"][0]["cache_read_tokens"], 400);
  EXPECT_EQ(second["turn"]["llm_calls"][0]["output_tokens"], 23);
}

// A fork of a two-turn session, made with the real Codex: the fork's rollout counts on from the
// parent's total. Every payload as Codex gave it, then the hooks' repeats of the Stops once the
// rollouts hold the turns' ends: each turn queued once, with the usage of its own records.
TEST_F(CodexReport, TheRealCodexForkQueuesEachTurnOnceWithItsOwnTokens) {
  torvel::test::install_agent(AgentKind::Codex);
  const fs::path fixtures = kFixtures / "fork";
  // Each session's rollout and an independent reading of its records: the last `turn_token_usage`
  // of each turn.
  std::map<std::string, std::string> rollouts;
  std::map<std::string, Json> recorded;
  for (const char* name : {"parent.jsonl", "fork.jsonl"}) {
    const std::string text = read_file(fixtures / name);
    rollouts[parse_json(text.substr(0, text.find('\n')))["payload"]["id"].get<std::string>()] = text;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      const Json j = parse_json(l);
      if (j["type"] == "token_usage_record") recorded[j["payload"]["turn_id"].get<std::string>()] = j["payload"]["turn_token_usage"];
    }
  }
  ASSERT_EQ(rollouts.size(), 2u);
  ASSERT_EQ(recorded.size(), 3u);

  std::ifstream hooks(fixtures / "hooks.txt");
  std::vector<Json> stops;
  std::string name;
  std::size_t size = 0;
  while (hooks >> name >> size) {
    Json p = parse_json(read_file(fixtures / name));
    const std::string& rollout = rollouts.at(p["session_id"].get<std::string>());
    const fs::path copy = work / (name + ".rollout.jsonl");
    write_file(copy, rollout.substr(0, size));
    p["transcript_path"] = copy.string();
    ReportRun r = run(p.dump());
    ASSERT_EQ(r.code, 0) << name << ": " << r.err;
    if (p["hook_event_name"] == "Stop") {
      const fs::path whole = work / (p["session_id"].get<std::string>() + ".jsonl");
      write_file(whole, rollout);
      p["transcript_path"] = whole.string();
      stops.push_back(p);
    }
  }
  ASSERT_EQ(stops.size(), 3u);
  for (const Json& stop : stops) {
    ASSERT_EQ(run(stop.dump()).code, 0);
    ASSERT_EQ(run(stop.dump()).code, 0);
  }
  const std::vector<Json> events = queued(state.path());
  ASSERT_EQ(events.size(), 3u);
  std::set<std::string> turns;
  for (const Json& e : events) {
    const std::string turn = e["turn"]["id"].get<std::string>();
    turns.insert(turn);
    const Json& u = recorded.at(turn);
    const Json& call = e["turn"]["llm_calls"][0];
    EXPECT_EQ(call["input_tokens"], u["input_tokens"].get<std::uint64_t>() - u["cached_input_tokens"].get<std::uint64_t>()) << turn;
    EXPECT_EQ(call["cache_read_tokens"], u["cached_input_tokens"]) << turn;
    EXPECT_EQ(call["output_tokens"], u["output_tokens"]) << turn;
  }
  EXPECT_EQ(turns.size(), 3u);
  EXPECT_TRUE(adopted.wait());
}

std::string prompt_payload(const std::string& turn) {
  return R"({"session_id":"s","turn_id":")" + turn + R"(","hook_event_name":"UserPromptSubmit","prompt":"p"})";
}

TEST_F(CodexReport, ProcessesOfOneTurnWaitForEachOtherAndOtherTurnsDoNot) {
  torvel::test::install_agent(AgentKind::Codex);
  const fs::path store = state / "events" / "codex";
  fs::create_directories(store);
  const std::string key = torvel::coding_agents::agents::pending_turn_key("s", "t1");
  torvel::base::FileLock held = torvel::base::FileLock::open(store / (key + ".lock"));
  held.lock();

  auto waiting = std::async(std::launch::async, [&] { return report(work / "a.json", prompt_payload("t1")); });
  // Another turn goes through while the first one waits.
  ReportRun other = report(work / "b.json", prompt_payload("t2"));
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(store / (key + ".json")));

  // What the holder writes before it lets go is what the waiting process starts from.
  write_file(store / (key + ".json"),
             R"({"tool_calls":[{"id":"c1","name":"Bash","status":"succeeded"}]})");
  held.unlock();
  ReportRun first = waiting.get();
  ASSERT_EQ(first.code, 0) << first.err;
  const Json pending = parse_json(read_file(store / (key + ".json")));
  EXPECT_EQ(pending["prompt"], "p");
  ASSERT_EQ(pending["tool_calls"].size(), 1u);
  EXPECT_EQ(pending["tool_calls"][0]["id"], "c1");
}

TEST_F(CodexReport, ThreeRunsOfOneStopAtOnceQueueOneEvent) {
  torvel::test::install_agent(AgentKind::Codex);
  ASSERT_EQ(run(prompt_payload("t1")).code, 0);
  const std::string stop =
      R"({"session_id":"s","turn_id":"t1","hook_event_name":"Stop","model":"gpt-5","last_assistant_message":"done"})";
  std::vector<std::future<ReportRun>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] { return report(work / ("stop" + std::to_string(i)), stop); }));
  }
  for (auto& f : runs) {
    ReportRun r = f.get();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(queued(state.path()).size(), 1u);
}

TEST_F(CodexReport, FailuresEndTheModeWithTheirMessage) {
  torvel::test::install_agent(AgentKind::Codex);
  ReportRun r = run(R"({"session_id":"s","turn_id":"t","hook_event_name":"Notification"})");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "torvel: unsupported Codex hook event: Notification\n");
  EXPECT_FALSE(fs::exists(state / "events"));
}

}  // namespace
