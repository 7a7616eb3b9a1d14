// Embedded front-end lookup: the largest file (hit) and a path the table lacks (miss, which
// falls back to the entry page), beside two references for the same file: copying its
// uncompressed bytes (a table stored without compression) and one-shot Brotli decoding.
//
// Recorded (release, pinned to one core, a shared 8-core machine under a load of 2-5; three runs).
// The largest embedded file is assets/index-<hash>.js, 3,378 bytes:
//   hit, largest file:                 13.7-16.0 us (210-235 MiB/s), decompressed on every lookup
//   miss (falls back to index.html):   7.4-12.0 us
//   reference, copy of the plain bytes: 63-118 ns
//   reference, one-shot Brotli decode: 13.0-19.5 us
// A hit costs about what decoding the file costs; the lookup itself adds little.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string>

#include "ui_assets/embedded_assets.hpp"

namespace {

using torvel::ui_assets::EmbeddedFile;

const EmbeddedFile& largest() {
  static const EmbeddedFile file = [] {
    EmbeddedFile best{};
    std::size_t best_size = 0;
    for (const auto& f : torvel::ui_assets::embedded_table().files()) {
      const auto bytes = torvel::ui_assets::get_embedded_file(f.key);
      if (bytes && bytes->size() > best_size) {
        best = f;
        best_size = bytes->size();
      }
    }
    return best;
  }();
  return file;
}

void BM_ResolveLargestHit(benchmark::State& state) {
  const std::string path(largest().key);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto asset = torvel::ui_assets::resolve_embedded_asset(path);
    bytes = asset->bytes.size();
    benchmark::DoNotOptimize(asset);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(path);
}

void BM_ResolveMiss(benchmark::State& state) {
  for (auto _ : state) {
    auto asset = torvel::ui_assets::resolve_embedded_asset("assets/missing-00000000.js");
    benchmark::DoNotOptimize(asset);
  }
}

void BM_ReferenceCopyUncompressed(benchmark::State& state) {
  const std::string plain = *torvel::ui_assets::get_embedded_file(largest().key);
  for (auto _ : state) {
    std::string copy = plain;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

void BM_ReferenceOneShotBrotli(benchmark::State& state) {
  const std::string_view packed = largest().compressed;
  const std::size_t size = torvel::ui_assets::get_embedded_file(largest().key)->size();
  for (auto _ : state) {
    std::string out(size, '\0');
    std::size_t out_size = out.size();
    BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &out_size,
                            reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_ResolveLargestHit);
BENCHMARK(BM_ResolveMiss);
BENCHMARK(BM_ReferenceCopyUncompressed);
BENCHMARK(BM_ReferenceOneShotBrotli);

}  // namespace

BENCHMARK_MAIN();
