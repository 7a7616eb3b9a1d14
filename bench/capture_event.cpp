// Per-event cost of the capture path's own work: sanitise, validate and write the compact JSON
// of an event with 200 tool calls whose outputs are 100 KB each. The reference writes the same
// event through a generic JSON tree (build the tree, dump it).
//
// Recorded (release, pinned to one core, a shared 8-core machine; two runs under a load of 22,
// one under a load of 5 with 2 s of iterations). The event serialises to about 23 MB:
//   sanitise + validate + serialise:   124-137 ms per event (170-181 MiB/s of output)
//     sanitise alone 5.7-5.8 ms, validate alone 29-31 ms, serialise alone 67-73 ms
//   reference, generic tree + dump:    284-321 ms per event
#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "coding_agents/events/event.hpp"
#include "coding_agents/events/event_validation.hpp"

using namespace torvel;
using namespace torvel::coding_agents;

namespace {

CodingAgentEventV1 big_event() {
  const base::Timestamp t0{1740816900, 0};
  CodingAgentEventV1 e;
  e.source = {"claude", "Claude Code"};
  e.session.source_id = "bench-session";
  e.session.id = stable_session_id("claude", e.session.source_id);
  e.turn.id = "turn-1";
  e.event_id = stable_event_id("claude", e.session.source_id, e.turn.id);
  e.captured_at = t0;
  e.turn.prompt = "Refactor the parser and run the tests.";
  e.turn.response = "Done: the parser is split in two and every test passes.";
  e.turn.started_at = t0;
  e.turn.ended_at = base::Timestamp{t0.seconds + 600, 0};
  e.capture_policy = CapturePolicy::Content;
  for (int i = 0; i < 20; ++i) {
    CodingAgentLlmCall c;
    c.id = "msg_" + std::to_string(i);
    c.provider = "anthropic";
    c.model = "claude-sonnet-4";
    c.input_tokens = 12000;
    c.output_tokens = 800;
    c.started_at = base::Timestamp{t0.seconds + i * 30, 0};
    c.ended_at = base::Timestamp{t0.seconds + i * 30 + 20, 0};
    e.turn.llm_calls.push_back(c);
  }
  // Tool output that looks like a file listing: lines of text with the odd quote and tab.
  std::string output;
  while (output.size() < 100 * 1024) output += "src/module_" + std::to_string(output.size()) + ".cpp:\t\"ok\"\n";
  output.resize(100 * 1024);
  for (int i = 0; i < 200; ++i) {
    CodingAgentToolCall t;
    t.id = "toolu_" + std::to_string(i);
    t.name = "Bash";
    t.model_call_id = "msg_" + std::to_string(i % 20);
    t.status = ToolCallStatus::Succeeded;
    t.arguments = base::Json::parse(R"({"command":"ls -R src","timeout":120000})");
    t.output = base::Json{{"stdout", output}, {"exit_code", 0}};
    t.started_at = base::Timestamp{t0.seconds + i, 0};
    t.ended_at = base::Timestamp{t0.seconds + i, 500'000'000};
    t.duration_ms = 500;
    t.association = ToolCallAssociation::Exact;
    t.timestamp_quality = TimestampQuality::Inferred;
    e.turn.tool_calls.push_back(t);
  }
  return e;
}

void BM_SanitizeValidateSerialize(benchmark::State& state) {
  const CodingAgentEventV1 event = big_event();
  std::size_t bytes = 0;
  for (auto _ : state) {
    CodingAgentEventV1 e = sanitize_event(event);
    if (validate_event(e)) state.SkipWithError("event did not validate");
    std::string out;
    serialize_event(e, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SanitizeValidateSerialize)->Unit(benchmark::kMillisecond);

// The three steps one by one, to see where the time goes.
void BM_SanitizeOnly(benchmark::State& state) {
  const CodingAgentEventV1 event = big_event();
  for (auto _ : state) benchmark::DoNotOptimize(sanitize_event(event));
}
BENCHMARK(BM_SanitizeOnly)->Unit(benchmark::kMillisecond);

void BM_ValidateOnly(benchmark::State& state) {
  const CodingAgentEventV1 event = big_event();
  for (auto _ : state) benchmark::DoNotOptimize(validate_event(event));
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond);

void BM_SerializeOnly(benchmark::State& state) {
  const CodingAgentEventV1 event = big_event();
  for (auto _ : state) benchmark::DoNotOptimize(serialize_event(event));
}
BENCHMARK(BM_SerializeOnly)->Unit(benchmark::kMillisecond);

// Reference: the same text through a generic JSON tree.
void BM_ReferenceTreeDump(benchmark::State& state) {
  const CodingAgentEventV1 event = big_event();
  for (auto _ : state) benchmark::DoNotOptimize(event_to_json_value(event).dump());
}
BENCHMARK(BM_ReferenceTreeDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
