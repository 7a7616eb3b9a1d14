#pragma once
// The real agent CLIs these opt-in tests run, and the stand-in model answers they get.
// TORVEL_AGENT_CLIS names the folder of the npm-installed CLIs (node_modules/.bin, see
// scripts/setup.sh --agent-clis).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/fake_torvel_server.hpp"

namespace torvel::test {

// The CLI `name` in TORVEL_AGENT_CLIS; nothing when that is unset or has no such CLI.
inline std::optional<std::filesystem::path> agent_cli(const char* name) {
  const char* clis = std::getenv("TORVEL_AGENT_CLIS");
  if (clis == nullptr || *clis == '\0' || !std::filesystem::exists(std::filesystem::path(clis) / name)) return std::nullopt;
  return std::filesystem::path(clis) / name;
}

// Runs `cli` in `project`, cut short after `seconds`.
inline base::RunResult run_agent_cli(const std::filesystem::path& cli, std::vector<std::string> args,
                                     const std::filesystem::path& project, int seconds) {
  base::Command cmd{cli, std::move(args)};
  cmd.cwd = project;
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(seconds);
  return base::run_process(cmd, options);
}

// A model that answers every message with one word, as an Anthropic messages stream.
inline testing::FakeAnswer anthropic_stream() {
  std::string sse;
  auto event = [&](const char* type, const std::string& data) { sse += std::string("event: ") + type + "\ndata: " + data + "\n\n"; };
  event("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})");
  event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})");
  event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":1}})");
  event("message_stop", R"({"type":"message_stop"})");
  return testing::FakeAnswer::text(200, sse).header("Content-Type", "text/event-stream");
}

// The same as a chat completions stream.
inline testing::FakeAnswer chat_stream() {
  const std::string chunk = R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hello"},"finish_reason":null}]})";
  const std::string done = R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})";
  return testing::FakeAnswer::text(200, "data: " + chunk + "\n\ndata: " + done + "\n\ndata: [DONE]\n\n")
      .header("Content-Type", "text/event-stream");
}

}  // namespace torvel::test
