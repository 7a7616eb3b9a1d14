// The strict document parser and the writers, side by side with the library's own parser and
// serializer on the same text (the reference), on a document shaped like a batch of events.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"

using namespace torvel::base;

namespace {

// Builds one object whose "events" array holds 2000 events, with the same bytes on each run since
// nothing in it is random or read from a clock.
std::string sample_document() {
  OrderedJson events = OrderedJson::array();
  for (int i = 0; i < 2000; ++i) {
    OrderedJson e;
    e["version"] = 1;
    // The large base keeps the last group at twelve digits: i = 0 gives 100000000000, i = 1999
    // gives 100000001999.
    e["event_id"] = "0b8f2d4e-1c3a-5e6f-8a9b-" + std::to_string(100000000000 + i);
    e["captured_at"] = "2025-03-01T08:15:00.250Z";
    e["source"] = {{"agent_id", "claude"}, {"agent_name", "Claude Code"}};
    // The prompt mixes quotes, a newline and a two-byte UTF-8 character, so parsers and writers
    // must handle escapes as well as plain runs.
    e["turn"] = {{"id", std::to_string(i)},
                 {"prompt", "Refactor the parser so that \"quoted\" text and caf\xC3\xA9 stay intact.\n"},
                 {"llm_calls", OrderedJson::array({{{"input_tokens", 1234}, {"output_tokens", 567}}})},
                 {"tool_calls", OrderedJson::array({{{"name", "Bash"}, {"arguments", {{"command", "ls -la"}}}}})}};
    events.push_back(std::move(e));
  }
  return to_compact_json(OrderedJson{{"events", events}});
}

// Built on the first call and kept until exit, so the returned reference stays valid and the
// benchmarks share one text.
const std::string& document() {
  static const std::string text = sample_document();
  return text;
}

void BM_StrictParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_json_document(document()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_StrictParse);

void BM_ReferenceParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(document()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_ReferenceParse);

void BM_CompactWrite(benchmark::State& state) {
  // Parsed before the loop, so the timing covers writing alone.
  Json value = Json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(to_compact_json(value));
}
BENCHMARK(BM_CompactWrite);

// Walks the outer object, the array and each event's fields by hand, passing the field values to
// the writer as parsed JSON.
void BM_StreamingWrite(benchmark::State& state) {
  Json value = Json::parse(document());
  for (auto _ : state) {
    // A new string for each pass keeps outputs from piling up and counts its growth in the time.
    std::string out;
    JsonWriter w(out);
    w.begin_object().key("events").begin_array();
    for (const Json& e : value["events"]) {
      w.begin_object();
      for (const auto& [k, v] : e.items()) w.field(k, v);
      w.end_object();
    }
    w.end_array().end_object();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StreamingWrite);

}  // namespace

BENCHMARK_MAIN();
