// Upload throughput and the cost of an idle pass.
//
//   UploadQueue            events/s from a queue of 10,000 records to the fake server on loopback
//   PostBatchesReference   the same events posted straight to the server, 100 per request: what
//                          loopback, HTTP and the server allow without any queue work
//   PassOverDeferred       one pass over 20,000 records whose next attempt is an hour away
//   ReadDeferredReference  listing and reading the same files without parsing: the I/O floor
//
// Recorded (release, pinned to two cores, a shared 8-core machine; three runs under loads of
// 14, 10.6 and 4.5):
//   UploadQueue            2,733, 1,426 and 3,042 events/s: the goal of 2,000 events/s met in
//                          two runs of three; the benchmark thread spends 0.70-0.82 s of CPU
//                          per 10,000 events, so the rest of the wall time is waiting
//   PostBatchesReference   8,547-13,871 events/s
//   PassOverDeferred       130-205 ms per pass over 20,000 records (98,000-154,000 records/s)
//   ReadDeferredReference  104-148 ms
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "coding_agents/events/event.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/upload/sync.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace torvel;
using namespace torvel::coding_agents;

constexpr const char* kPrincipal = "00000000-0000-0000-0000-000000000001";

std::string token() {
  base::Json claims{{"sub", kPrincipal}, {"exp", 4102444800}};
  return "h." + base::base64_encode(claims.dump(), base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded) + ".s";
}

// A turn of ordinary size: a prompt, an answer, two model calls and a tool call.
CodingAgentEventV1 event(int n) {
  const std::string session = "bench-session";
  const std::string turn = "turn-" + std::to_string(n);
  base::Timestamp at{1'760'000'000 + n, 0};
  CodingAgentEventV1 e;
  e.event_id = stable_event_id("claude", session, turn);
  e.captured_at = at;
  e.source = {"claude", "Claude Code"};
  e.session.id = stable_session_id("claude", session);
  e.session.source_id = session;
  e.turn.id = turn;
  e.turn.prompt = std::string(400, 'p');
  e.turn.response = std::string(1200, 'r');
  e.turn.started_at = at;
  e.turn.ended_at = at;
  for (const char* id : {"m1", "m2"}) {
    CodingAgentLlmCall c;
    c.id = id;
    c.provider = "anthropic";
    c.model = "claude-sonnet-4";
    c.input_tokens = 1200;
    c.output_tokens = 300;
    c.started_at = c.ended_at = at;
    e.turn.llm_calls.push_back(c);
  }
  CodingAgentToolCall t;
  t.id = "tool-1";
  t.name = "Read";
  t.status = ToolCallStatus::Succeeded;
  t.association = ToolCallAssociation::Turn;
  t.timestamp_quality = TimestampQuality::Receipt;
  t.arguments = base::Json{{"file_path", "/src/main.cpp"}};
  t.output = base::Json(std::string(600, 'o'));
  e.turn.tool_calls.push_back(t);
  e.capture_policy = CapturePolicy::Content;
  return e;
}

struct Bench {
  test::TempDir dir;
  test::ScopedEnv state_dir{"TORVEL_DESKTOP_STATE_DIR", dir.path().string()};  // servers.json is read from there
  testing::FakeTorvelServer server;
  QueueDestination destination{"server", server.url(), *base::Uuid::parse(kPrincipal)};

  Bench() {
    base::Json clusters{{"server", {{"url", server.url()}, {"token", token()}}}};
    base::write_file(dir / "servers.json", base::Json{{"clusters", clusters}}.dump());
  }

  // Writes the records directly (no fsync): setting up is not what is measured.
  void fill(int count, std::optional<base::Timestamp> next_attempt_at) {
    base::Path qdir = dir / "queue" / queue_dir_name(destination);
    base::make_directories(qdir);
    for (int i = 0; i < count; ++i) {
      QueueRecord r;
      r.destination = destination;
      r.created_at = r.updated_at = base::system_clock().now();
      r.next_attempt_at = next_attempt_at;
      r.event = event(i);
      base::write_file(qdir / (r.event.event_id + ".json"), serialize_queue_record(r));
    }
  }
};

void UploadQueue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Bench b;
  for (auto _ : state) {
    state.PauseTiming();
    b.fill(count, std::nullopt);
    state.ResumeTiming();
    SyncPace pace;
    SyncPassSummary s = run_sync_pass(b.dir.path(), pace, false);
    if (s.delivered != static_cast<std::uint64_t>(count)) {
      state.SkipWithError("not every event was delivered");
      break;
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(UploadQueue)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void PostBatchesReference(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Bench b;
  std::vector<std::string> bodies;
  for (int start = 0; start < count; start += 100) {
    base::OrderedJson events = base::OrderedJson::array();
    for (int i = start; i < std::min(count, start + 100); ++i) events.push_back(event_to_json_value(event(i)));
    base::OrderedJson root = base::OrderedJson::object();
    root["events"] = std::move(events);
    bodies.push_back(base::to_pretty_json(root));
  }
  base::HttpClient client;
  for (auto _ : state) {
    for (const std::string& body : bodies) {
      base::HttpRequest r;
      r.method = "POST";
      r.url = b.server.url() + testing::kEventBatchRoute;
      r.header("Content-Type", "application/json; charset=utf-8");
      r.body = body;
      benchmark::DoNotOptimize(client.send(r));
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(PostBatchesReference)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void PassOverDeferred(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Bench b;
  b.fill(count, base::add(base::system_clock().now(), std::chrono::hours(1)));
  for (auto _ : state) {
    SyncPace pace;
    SyncPassSummary s = run_sync_pass(b.dir.path(), pace, false);
    if (s.delivered + s.rejected != 0 || b.server.request_count() != 0) state.SkipWithError("a record was due");
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(PassOverDeferred)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadDeferredReference(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Bench b;
  b.fill(count, base::add(base::system_clock().now(), std::chrono::hours(1)));
  base::Path qdir = b.dir / "queue" / queue_dir_name(b.destination);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& e : base::list_directory(qdir)) bytes += base::read_file(qdir / e.name).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ReadDeferredReference)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
