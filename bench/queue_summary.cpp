// summarize_queue over 10,000 queued records of about 50 KB each (goal: under 1 s on one core).
// The scan parses only the record headers; the reference reads every record whole, as a scan
// over full records would.
//
// Recorded (release, pinned to one core, a shared 8-core machine; records in the page cache):
//   summarize_queue, 10,000 records:   337-359 ms (load 5-19), 664 ms once (load 22, one iteration)
//                                      goal under 1 s on one core: met
//   reference, full record scan:       3.6-7.1 s
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/queue/queue.hpp"

using namespace torvel;
using namespace torvel::coding_agents;
namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 10000;

struct QueueFixture {
  fs::path dir;
  QueueFixture() {
    char tmpl[] = "/tmp/torvel-bench-queue-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const base::Timestamp t0{1740816900, 0};
    const std::string output(48 * 1024, 'o');
    for (int i = 0; i < kRecords; ++i) {
      QueueRecord r;
      r.destination = {"server-" + std::to_string(i % 4), "https://example.test", base::Uuid::random_v4()};
      r.created_at = r.updated_at = t0;
      if (i % 3 == 0) r.next_attempt_at = base::Timestamp{t0.seconds + 3600 * 24 * 365 * 10, 0};
      CodingAgentEventV1& e = r.event;
      e.source = {i % 2 ? "claude" : "codex", "agent"};
      e.session.source_id = "s" + std::to_string(i / 10);
      e.session.id = stable_session_id(e.source.agent_id, e.session.source_id);
      e.turn.id = "t" + std::to_string(i);
      e.event_id = stable_event_id(e.source.agent_id, e.session.source_id, e.turn.id);
      e.turn.prompt = "p";
      e.turn.response = "r";
      e.capture_policy = CapturePolicy::Content;
      e.captured_at = e.turn.started_at = e.turn.ended_at = t0;
      CodingAgentLlmCall c;
      c.id = "m";
      c.provider = "anthropic";
      c.model = "claude";
      c.started_at = c.ended_at = t0;
      e.turn.llm_calls.push_back(c);
      CodingAgentToolCall t;
      t.id = "tool";
      t.name = "Read";
      t.association = ToolCallAssociation::Turn;
      t.output = base::Json{{"text", output}, {"lines", base::Json::array({1, 2, 3})}};
      e.turn.tool_calls.push_back(t);
      // Written directly: the fixture needs the files, not their fsyncs.
      const fs::path sub = dir / "queue" / queue_dir_name(r.destination);
      fs::create_directories(sub);
      base::write_file(sub / (e.event_id + ".json"), serialize_queue_record(r));
    }
  }
  ~QueueFixture() { fs::remove_all(dir); }
};

QueueFixture& fixture() {
  static QueueFixture f;
  return f;
}

void BM_SummarizeQueue(benchmark::State& state) {
  const fs::path dir = fixture().dir;
  for (auto _ : state) {
    const QueueSummary s = summarize_queue(dir);
    if (s.agents.at("claude").queued + s.agents.at("codex").queued != kRecords) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SummarizeQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceFullRecordScan(benchmark::State& state) {
  const fs::path dir = fixture().dir;
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& path : list_record_files(dir / "queue")) n += parse_queue_record(base::read_file(path)).attempts + 1;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReferenceFullRecordScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
