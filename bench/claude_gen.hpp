/*
 * Builds a JSON Lines transcript in memory: generate appends one object per line to the caller's
 * string, while uuid and stamp turn its two running counters into ids and times. No clock or
 * random source is read, so equal arguments and an equal starting string give equal text. The
 * lines that carry a uuid form a single chain, each naming the one before it as parentUuid. The
 * counters and the chain live within one call, so a second call starts again from the same ids and
 * times, even for another session.
 */
#pragma once
// Generated Claude Code transcripts in the shape of real sessions: each turn is a prompt, an
// answer streamed as several lines sharing one message id (thinking, text, tool use), tool
// results with the extra keys the agent writes, bookkeeping lines, and a final answer.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace bench_claude {

// The salt fills the first group and the counter the last, both in hex: uuid(1, 0xabc) gives
// 00000abc-1b4d-4e8f-a0c7-000000000001.
inline std::string uuid(std::size_t n, unsigned salt) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-1b4d-4e8f-a0c7-%012zx", salt, n);
  return buf;
}

// Second 30 becomes 2025-11-01T00:00:30.210Z, the milliseconds being second * 7 modulo 1000. The
// day wraps after 28, so times jump back to the 1st at second 2419200; generate advances 56
// seconds a turn and gets there at the end of turn 43200.
inline std::string stamp(std::size_t second) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-11-%02zuT%02zu:%02zu:%02zu.%03zuZ", 1 + (second / 86400) % 28, (second / 3600) % 24,
                (second / 60) % 60, second % 60, (second * 7) % 1000);
  return buf;
}

// Appends turns to `out` until it holds at least `bytes` bytes; returns the number of turns.
inline std::size_t generate(std::string& out, std::size_t bytes, const std::string& session = "bench-session") {
  using nlohmann::ordered_json;
  const ordered_json base = {{"isSidechain", false}, {"userType", "external"}, {"cwd", "/home/dev/project"},
                             {"sessionId", session}, {"version", "2.0.37"},    {"gitBranch", "main"}};
  std::string file_body;
  for (int i = 0; i < 60; ++i) file_body += "    " + std::to_string(i) + "\tconst value" + std::to_string(i) + " = compute(input, " + std::to_string(i) + ");\n";
  std::size_t node = 0, sec = 0, turns = 0;
  std::string parent;
  auto line = [&](ordered_json j) {
    out += j.dump();
    out += '\n';
  };
  // The shared fields are added after the line's own, and ordered_json keeps that order in the
  // output. A key present in both would take the value from base.
  auto with_base = [&](ordered_json j) {
    for (auto& [k, v] : base.items()) j[k] = v;
    return j;
  };
  auto usage = [](int out_tokens) {
    return ordered_json{{"input_tokens", 6},
                        {"cache_creation_input_tokens", 1200},
                        {"cache_read_input_tokens", 24000},
                        {"cache_creation", {{"ephemeral_5m_input_tokens", 1200}, {"ephemeral_1h_input_tokens", 0}}},
                        {"output_tokens", out_tokens},
                        {"service_tier", "standard"}};
  };
  // Size is checked only between turns, so the text ends on a complete turn and may overshoot
  // bytes. Text already in out counts too: if it is long enough, nothing is added and 0 is
  // returned.
  while (out.size() < bytes) {
    ++turns;
    std::string u = uuid(++node, 0xabc);
    line(with_base({{"parentUuid", parent.empty() ? ordered_json(nullptr) : ordered_json(parent)},
                    {"type", "user"},
                    {"message", {{"role", "user"}, {"content", "Please refactor step " + std::to_string(turns) + " of the parser and keep the tests green."}}},
                    {"uuid", u},
                    {"timestamp", stamp(sec += 30)}}));
    parent = u;
    for (int step = 0; step < 3; ++step) {
      const std::string msg = "msg_" + std::to_string(turns) + "_" + std::to_string(step);
      const std::string req = "req_" + std::to_string(turns) + "_" + std::to_string(step);
      const std::string tool = "toolu_" + std::to_string(turns) + "_" + std::to_string(step);
      ordered_json blocks[] = {
          ordered_json::array({{{"type", "thinking"}, {"thinking", "I should read the file first, then change the loop and run the tests again."}, {"signature", std::string(200, 'S')}}}),
          ordered_json::array({{{"type", "text"}, {"text", "Let me look at the current implementation."}}}),
          ordered_json::array({{{"type", "tool_use"}, {"id", tool}, {"name", "Read"}, {"input", {{"file_path", "/home/dev/project/src/parser_" + std::to_string(step) + ".ts"}}}}}),
      };
      for (auto& content : blocks) {
        std::string a = uuid(++node, 0xabc);
        // The three blocks repeat the same message id, request id and usage, so a reader that adds
        // up usage per line would count 120 output tokens for this message instead of 40.
        line(with_base({{"parentUuid", parent},
                        {"message", {{"model", "claude-sonnet-4-5-20250929"}, {"id", msg}, {"type", "message"}, {"role", "assistant"}, {"content", content}, {"stop_reason", nullptr}, {"stop_sequence", nullptr}, {"usage", usage(40)}}},
                        {"requestId", req},
                        {"type", "assistant"},
                        {"uuid", a},
                        {"timestamp", stamp(sec += 2)}}));
        parent = a;
      }
      std::string r = uuid(++node, 0xabc);
      // The parent here is the tool_use line, the last of the blocks, and tool_use_id matches its
      // id. The file body is written twice, so these lines make up much of the size.
      line(with_base({{"parentUuid", parent},
                      {"type", "user"},
                      {"message", {{"role", "user"}, {"content", ordered_json::array({{{"tool_use_id", tool}, {"type", "tool_result"}, {"content", file_body}}})}}},
                      {"uuid", r},
                      {"timestamp", stamp(sec += 1)},
                      {"toolUseResult", {{"type", "text"}, {"file", {{"filePath", "/home/dev/project/src/parser.ts"}, {"content", file_body}, {"numLines", 60}, {"startLine", 1}, {"totalLines", 60}}}}}}));
      parent = r;
    }
    // Written without with_base and without a uuid, and parent stays put, so the final answer
    // links to the last tool result.
    line({{"type", "file-history-snapshot"}, {"messageId", parent}, {"snapshot", {{"messageId", parent}, {"trackedFileBackups", ordered_json::object()}, {"timestamp", stamp(sec)}}}, {"isSnapshotUpdate", false}});
    std::string f = uuid(++node, 0xabc);
    line(with_base({{"parentUuid", parent},
                    {"message", {{"model", "claude-sonnet-4-5-20250929"}, {"id", "msg_final_" + std::to_string(turns)}, {"type", "message"}, {"role", "assistant"}, {"content", ordered_json::array({{{"type", "text"}, {"text", "Done: the loop is simpler and all tests pass."}}})}, {"stop_reason", "end_turn"}, {"stop_sequence", nullptr}, {"usage", usage(300)}}},
                    {"requestId", "req_final_" + std::to_string(turns)},
                    {"type", "assistant"},
                    {"uuid", f},
                    {"timestamp", stamp(sec += 5)}}));
    parent = f;
  }
  return turns;
}

}  // namespace bench_claude
