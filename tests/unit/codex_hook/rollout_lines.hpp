/*
 * Builds rollout lines by plain joining, each ending in a line feed so that they can be strung
 * together into a file; arguments are not escaped and must already be fit for a JSON string.
 */
#pragma once
// Lines of a Codex rollout in the shapes the real agent writes.

#include <cstdint>
#include <string>

namespace torvel::test::codex {

// Parameters run input, output, cache read, cache write, while the text puts output last.
inline std::string count_line(std::uint64_t in, std::uint64_t out, std::uint64_t cache_read = 0,
                              std::uint64_t cache_write = 0) {
  return R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
         std::to_string(in) + R"(,"cached_input_tokens":)" + std::to_string(cache_read) +
         R"(,"cache_write_input_tokens":)" + std::to_string(cache_write) + R"(,"output_tokens":)" +
         std::to_string(out) + "}}}}\n";
}

inline std::string task_line(const std::string& kind, const std::string& turn) {
  return R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"event_msg","payload":{"type":")" + kind +
         R"(","turn_id":")" + turn + "\"}}\n";
}

// `source` is inserted as raw JSON, hence the quotes inside its default; an object can be passed
// too.
inline std::string meta_line(const std::string& session, const std::string& provider, const std::string& source = "\"exec\"") {
  return R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":")" + session +
         R"(","model_provider":")" + provider + R"(","source":)" + source + "}}\n";
}

}  // namespace torvel::test::codex
