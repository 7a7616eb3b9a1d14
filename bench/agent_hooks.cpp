// Wall time of whole `agents report` processes for the hooks that Codex runs on every event,
// side by side in one run with `agents report --agent Nobody` (the process start and a failed
// argument check) and `cat FILE > /dev/null` on the rollout:
//   - a PostToolUse that starts a new turn (goal: at most 10 ms above Nobody);
//   - a PostToolUse on a turn that already holds 200 tool calls of 20 KB output each (goal:
//     under 50 ms: the agent waits for the hook on every tool call);
//   - the Stop that completes a turn at the end of a 100 MB rollout (goal: under 150 ms; the
//     rollout is read back from its end only as far as the turn, so neither the time nor the
//     peak resident size follows the file's length);
// and for Cursor, the stop that completes a generation whose chat is looked up in a 200 MB
// `state.vscdb` (goal: at most 15 ms above Nobody);
// and for OpenCode, the report its plugin sends at the end of each turn with the whole session,
// here 45 MB, every turn but the last captured before (goal: at least 100 MB/s, peak resident
// at most 3 times the report), beside `cat` of the same report. Peak resident is measured for
// one run alone (GNU time); bytes_per_second is the report's size over the median wall time.
//
// Figures (release preset, 8 cores under a load average of 25-30, medians of 5 repetitions,
// `--benchmark_filter=OpenCode --benchmark_repetitions=5`), the 45 MB OpenCode report:
//   before (the report read whole into generic JSON values): 1,628 ms (27.6 MB/s), peak resident
//     266 MB (5.9 times the report);
//   after (read straight into messages, in place, turns captured before without tool states):
//     276 ms (163 MB/s), peak resident 133 MB (2.95 times; 9 MB of it is the process itself);
//   `cat` of the same file: 13-19 ms (2.3-3.3 GB/s).

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"
#include "coding_agents/agents/codex/codex_hook.hpp"
#include "coding_agents/agents/codex/pending_turn_store.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "support/bench_main.hpp"
#include "support/sqlite_builder.hpp"

namespace fs = std::filesystem;
namespace codex = torvel::coding_agents::agents::codex;
using torvel::base::write_file;

namespace {

fs::path bench_dir() { return fs::temp_directory_path() / ("torvel-bench-hooks-" + std::to_string(::getpid())); }

constexpr std::size_t kRolloutBytes = std::size_t{100} << 20;
constexpr std::size_t kStateDbBytes = std::size_t{200} << 20;
constexpr std::size_t kOpenCodeReportBytes = std::size_t{45} << 20;

std::string usage_json(std::uint64_t n) {
  return R"({"input_tokens":)" + std::to_string(1000 * n) + R"(,"cached_input_tokens":)" + std::to_string(600 * n) +
         R"(,"cache_write_input_tokens":0,"output_tokens":)" + std::to_string(50 * n) +
         R"(,"reasoning_output_tokens":0,"total_tokens":1})";
}

// After every answer, as the real Codex writes them: the answer's usage record, then the count.
std::string count_lines(const std::string& turn, std::uint64_t in_turn, std::uint64_t in_session) {
  return R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"token_usage_record","payload":{"turn_id":")" + turn +
         R"(","usage":)" + usage_json(1) + R"(,"turn_token_usage":)" + usage_json(in_turn) + "}}\n" +
         R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
         usage_json(in_session) + R"(,"last_token_usage":)" + usage_json(1) + R"(},"rate_limits":{"primary":null}}})" "\n";
}

std::string task_line(const std::string& kind, const std::string& turn) {
  return R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"event_msg","payload":{"type":")" + kind +
         R"(","turn_id":")" + turn + "\"}}\n";
}

// A rollout of the real one's shape: a 20 KB first line, then turns of tool calls with their
// outputs, a usage record and a count after every answer, and each turn's end.
std::string generate_rollout(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + (1 << 20));
  out += R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":"bench-session","model_provider":"openai","base_instructions":")" +
         std::string(20000, 'i') + "\"}}\n";
  const std::string output(4000, 'o');
  std::uint64_t n = 0;
  for (int turn = 0; out.size() < bytes; ++turn) {
    const std::string id = "turn-" + std::to_string(turn);
    out += task_line("task_started", id);
    for (int call = 0; call < 8; ++call) {
      out += R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"ls\"}","call_id":"c)" +
             std::to_string(call) + "\"}}\n";
      out += R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c)" +
             std::to_string(call) + R"(","output":")" + output + "\"}}\n";
      out += count_lines(id, static_cast<std::uint64_t>(call + 1), ++n);
    }
    out += task_line("task_complete", id);
  }
  // The turn whose Stop is measured.
  out += task_line("task_started", "last") + count_lines("last", 1, ++n) + task_line("task_complete", "last");
  return out;
}

// An OpenCode report as the plugin sends it (session messages with their parts, ids and times as
// the real store gives them): turns of a prompt, a step of four tool calls with 2.5 KB outputs
// each, and an answer.
std::string generate_opencode_report(std::size_t bytes) {
  using torvel::base::Json;
  std::string out = R"({"session_id":"ses_bench","session_created":1767225600000,"messages":[)";
  const std::string output(2500, 'o');
  std::int64_t t = 1'767'225'600'000;
  auto message = [&](const Json& info, const Json& parts) {
    if (out.back() != '[') out += ',';
    out += Json{{"info", info}, {"parts", parts}}.dump();
  };
  for (int turn = 0; out.size() < bytes; ++turn) {
    const std::string n = std::to_string(turn);
    const std::string user = "msg_u" + n, step = "msg_s" + n, answer = "msg_a" + n;
    const Json time = {{"created", ++t}};
    message({{"id", user}, {"sessionID", "ses_bench"}, {"role", "user"}, {"time", time}, {"agent", "build"},
             {"model", {{"providerID", "fake"}, {"modelID", "m1"}}}},
            Json::array({{{"id", "prt_u" + n}, {"sessionID", "ses_bench"}, {"messageID", user}, {"type", "text"},
                          {"text", "Please look at part " + n + " of the code"}}}));
    auto assistant = [&](const std::string& id, const char* finish) {
      const std::int64_t start = ++t;
      t += 5;
      return Json{{"id", id}, {"sessionID", "ses_bench"}, {"role", "assistant"}, {"parentID", user},
                  {"mode", "build"}, {"agent", "build"}, {"path", {{"cwd", "/work"}, {"root", "/work"}}},
                  {"cost", 0}, {"tokens", {{"total", 1300}, {"input", 1000}, {"output", 200}, {"reasoning", 100},
                                           {"cache", {{"write", 0}, {"read", 800}}}}},
                  {"modelID", "m1"}, {"providerID", "fake"}, {"time", {{"created", start}, {"completed", t}}},
                  {"finish", finish}};
    };
    Json parts = Json::array({{{"id", "prt_s" + n}, {"sessionID", "ses_bench"}, {"messageID", step}, {"type", "step-start"}}});
    for (int call = 0; call < 4; ++call) {
      const std::string c = std::to_string(call);
      parts.push_back({{"id", "prt_t" + n + "_" + c}, {"sessionID", "ses_bench"}, {"messageID", step}, {"type", "tool"},
                       {"callID", "call_" + n + "_" + c}, {"tool", "bash"},
                       {"state", {{"status", "completed"}, {"input", {{"command", "cat src/file_" + c + ".cpp"}}},
                                  {"output", output}, {"title", "cat"}, {"metadata", {{"exit", 0}}},
                                  {"time", {{"start", t}, {"end", t + 1}}}}}});
    }
    parts.push_back({{"id", "prt_f" + n}, {"sessionID", "ses_bench"}, {"messageID", step}, {"type", "step-finish"},
                     {"reason", "tool-calls"}});
    message(assistant(step, "tool-calls"), parts);
    message(assistant(answer, "stop"),
            Json::array({{{"id", "prt_a" + n}, {"sessionID", "ses_bench"}, {"messageID", answer}, {"type", "text"},
                          {"text", "Part " + n + " reads well."}}}));
  }
  return out + "]}";
}

struct Setup {
  fs::path dir, state, rollout;
  fs::path new_turn, busy_turn, stop, nobody, cursor_stop;
  fs::path opencode_report;
};

void bind_agents() {
  torvel::coding_agents::IntegrationState state;
  for (const char* agent : {"codex", "cursor", "opencode"}) {
    torvel::coding_agents::AgentState a;
    a.agent_name = std::string(agent) + " on bench";
    a.capture_content = true;
    a.hook_version = 3;
    // A server that refuses connections: the upload child gives up at once.
    a.binding = torvel::coding_agents::InstallationBinding{
        "bench", "http://127.0.0.1:9/", *torvel::base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e")};
    state.agents.emplace(agent, a);
  }
  torvel::coding_agents::write_integration_state(state);
}

// Cursor's editor store with many chats of 10 KB each, the measured one a subagent's.
void generate_state_db(const fs::path& path) {
  fs::create_directories(path.parent_path());
  torvel::test::CursorStateDb db(path);
  db.db().exec("BEGIN");
  const std::string filler(10 << 10, 'f');
  for (std::size_t i = 0; i * filler.size() < kStateDbBytes; ++i) {
    db.put_json("composerData:chat-" + std::to_string(i), {{"composerId", "chat-" + std::to_string(i)}, {"text", filler}});
  }
  db.put_composer("bench-chat", {{"subagentInfo", {{"parentComposerId", "chat-1"}, {"subagentTypeName", "explore"}}}});
  db.db().exec("COMMIT");
}

const Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.dir = bench_dir();
    s.state = s.dir / "state";
    fs::create_directories(s.state);
    ::setenv("TORVEL_DESKTOP_STATE_DIR", s.state.c_str(), 1);
    bind_agents();
    s.rollout = s.dir / "rollout.jsonl";
    write_file(s.rollout, generate_rollout(kRolloutBytes));

    auto payload = [&](const std::string& name, const std::string& text) {
      write_file(s.dir / name, text);
      return s.dir / name;
    };
    s.nobody = payload("nobody.json", "{}");
    // A new turn every run would grow the store; one turn id whose file is removed first is
    // the same work.
    s.new_turn = payload("new.json", R"({"session_id":"bench","turn_id":"new","hook_event_name":"PostToolUse","tool_use_id":"c1","tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":"a\nb\n"})");

    codex::PendingTurn busy;
    busy.prompt = "Refactor the module";
    busy.started_at = torvel::base::Timestamp{1'767'225'600, 0};
    for (int i = 0; i < 200; ++i) {
      torvel::coding_agents::ToolCallRecord r;
      r.id = "call_" + std::to_string(i);
      r.name = "Bash";
      r.arguments = torvel::base::Json{{"command", "cat src/file_" + std::to_string(i) + ".cpp"}};
      r.output = std::string(20 << 10, 'x');
      r.started_at = busy.started_at;
      r.ended_at = busy.started_at;
      r.status = torvel::coding_agents::ToolCallStatus::Unknown;
      busy.tool_calls.push_back(std::move(r));
    }
    const fs::path store = s.state / "events" / "codex";
    fs::create_directories(store);
    write_file(store / (torvel::coding_agents::agents::pending_turn_key("bench", "busy") + ".json"),
               codex::write_pending_turn_json(busy));
    s.busy_turn = payload("busy.json", R"({"session_id":"bench","turn_id":"busy","hook_event_name":"PostToolUse","tool_use_id":"call_199","tool_name":"Bash","tool_response":")" +
                                           std::string(20 << 10, 'y') + "\"}");

    const std::string path = R"(,"transcript_path":")" + s.rollout.string() + "\"";
    write_file(s.dir / "prompt.json", R"({"session_id":"bench","turn_id":"last","hook_event_name":"UserPromptSubmit","prompt":"go")" + path + "}");
    s.stop = payload("stop.json", R"({"session_id":"bench","turn_id":"last","hook_event_name":"Stop","model":"gpt-5","last_assistant_message":"done")" + path + "}");

    // The Cursor generation has its prompt and answer; every measured stop completes it again.
    ::setenv("XDG_CONFIG_HOME", (s.dir / "config").c_str(), 1);
    generate_state_db(s.dir / "config" / "Cursor/User/globalStorage/state.vscdb");
    auto cursor = [](const std::string& event, const std::string& extra) {
      return R"({"conversation_id":"bench-chat","generation_id":"gen","hook_event_name":")" + event + "\"" + extra + "}";
    };
    write_file(s.dir / "cursor-prompt.json", cursor("beforeSubmitPrompt", R"(,"prompt":"go")"));
    write_file(s.dir / "cursor-answer.json", cursor("afterAgentResponse", R"(,"text":"done","model":"gpt-5")"));
    s.cursor_stop = payload("cursor-stop.json", cursor("stop", R"(,"status":"completed")"));
    s.opencode_report = payload("opencode-report.json", generate_opencode_report(kOpenCodeReportBytes));
    // The first capture's flush would otherwise wait for the hundreds of MB written above.
    ::sync();
    return s;
  }();
  return s;
}

torvel::base::RunResult report(const std::string& agent, const fs::path& payload) {
  return torvel::base::run_process(
      {"/bin/sh", {"-c", "exec \"$0\" agents report --agent \"$1\" < \"$2\"", TORVEL_EXE, agent, payload.string()}});
}

void expect_success(benchmark::State& state, const torvel::base::RunResult& r) {
  if (!r.status.success()) state.SkipWithError(r.stderr_text.c_str());
}

void BM_Nobody(benchmark::State& state) {
  for (auto _ : state) report("Nobody", setup().nobody);
}

void BM_CodexPostToolUseNewTurn(benchmark::State& state) {
  const fs::path pending = setup().state / "events" / "codex" /
                           (torvel::coding_agents::agents::pending_turn_key("bench", "new") + ".json");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(pending);
    state.ResumeTiming();
    expect_success(state, report("codex", setup().new_turn));
  }
}

void BM_CodexPostToolUse200Calls(benchmark::State& state) {
  for (auto _ : state) expect_success(state, report("codex", setup().busy_turn));
}

void BM_CodexStop100MBRollout(benchmark::State& state) {
  expect_success(state, report("codex", setup().dir / "prompt.json"));
  for (auto _ : state) expect_success(state, report("codex", setup().stop));
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_resident_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // A child's peak counts what it shared with this process before its exec: the figure above
  // is never below this one.
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["bench_resident_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["rollout_MB"] = static_cast<double>(fs::file_size(setup().rollout)) / (1 << 20);
}

void BM_CursorStop200MBStateDb(benchmark::State& state) {
  report("cursor", setup().dir / "cursor-prompt.json");
  report("cursor", setup().dir / "cursor-answer.json");
  for (auto _ : state) expect_success(state, report("cursor", setup().cursor_stop));
}

// The peak resident memory of one run of `agents report --agent AGENT < PAYLOAD`, in MB.
double report_peak_resident_mb(const std::string& agent, const fs::path& payload) {
  const fs::path out = setup().dir / "time.txt";
  torvel::base::run_process({"/usr/bin/time",
                             {"-f", "%M", "-o", out.string(), "/bin/sh", "-c", "exec \"$0\" agents report --agent \"$1\" < \"$2\"",
                              TORVEL_EXE, agent, payload.string()}});
  return std::stod(torvel::base::read_file(out)) / 1024.0;
}

void BM_OpenCodeReport45MB(benchmark::State& state) {
  const fs::path& payload = setup().opencode_report;
  // The first report queues every turn; the measured ones find them captured, as each turn's
  // report finds all but its own.
  expect_success(state, report("opencode", payload));
  for (auto _ : state) expect_success(state, report("opencode", payload));
  const auto bytes = static_cast<double>(fs::file_size(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["report_MB"] = bytes / (1 << 20);
  state.counters["peak_resident_MB"] = report_peak_resident_mb("opencode", payload);
}

void BM_CatOpenCodeReport(benchmark::State& state) {
  torvel::base::Command cat{"/bin/sh", {"-c", "cat \"$0\" > /dev/null", setup().opencode_report.string()}};
  for (auto _ : state) torvel::base::run_process(cat);
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(setup().opencode_report)) * state.iterations());
}

void BM_CatRollout(benchmark::State& state) {
  torvel::base::Command cat{"/bin/sh", {"-c", "cat \"$0\" > /dev/null", setup().rollout.string()}};
  for (auto _ : state) torvel::base::run_process(cat);
}

}  // namespace

BENCHMARK(BM_Nobody)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexPostToolUseNewTurn)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexPostToolUse200Calls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexStop100MBRollout)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorStop200MBStateDb)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatRollout)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCodeReport45MB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatOpenCodeReport)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return torvel::bench::run_benchmarks(argc, argv, bench_dir(), setup);  // setup is not measured
}
