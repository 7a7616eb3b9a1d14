/*
 * Builds transcript lines as JSON and runs them through the Claude parser. Content blocks go into
 * user() or assistant(), lines() joins the results into one text, and parse() returns the captured
 * turns. Lines are chained by passing one line's uuid as the parent of the next. An empty id or a
 * negative second leaves its key out, so incomplete lines can be built too.
 */
#pragma once
// Builders for small Claude Code transcripts in tests.

#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "coding_agents/agents/claude/claude_turns.hpp"

namespace claude_test {

using nlohmann::ordered_json;

inline std::string at(int second) {
  char buf[40];
  // Second 75 gives 12:01:15. Keep second within 0 to 3599: 3600 would print minute 60, which ts()
  // could not parse before it dereferences the result.
  std::snprintf(buf, sizeof buf, "2025-06-01T12:%02d:%02d.000Z", second / 60, second % 60);
  return buf;
}

inline torvel::base::Timestamp ts(int second) { return *torvel::base::parse_rfc3339(at(second)); }

inline ordered_json usage(std::uint64_t in, std::uint64_t out) {
  return {{"input_tokens", in}, {"output_tokens", out}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}};
}

inline ordered_json text_block(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
inline ordered_json tool_use(const std::string& id, const std::string& name) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", {{"command", "ls"}}}};
}
inline ordered_json tool_result(const std::string& id, ordered_json content, bool is_error = false) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}, {"is_error", is_error}};
}

// A user line; `parent` and `second` are left out when empty / negative.
inline ordered_json user(const std::string& uuid, const std::string& parent, int second, ordered_json content) {
  ordered_json j;
  j["type"] = "user";
  if (!parent.empty()) j["parentUuid"] = parent;
  if (!uuid.empty()) j["uuid"] = uuid;
  j["sessionId"] = "s1";
  if (second >= 0) j["timestamp"] = at(second);
  j["message"] = {{"role", "user"}, {"content", std::move(content)}};
  return j;
}

// The defaults describe a finished answer, so a test sets only the fields it is about.
struct Answer {
  std::string message_id = "m1";
  std::string request_id = "r1";
  std::optional<std::string> stop = "end_turn";
  ordered_json content = ordered_json::array({text_block("done")});
  // Qualified because the member being declared has the same name as the function.
  std::optional<ordered_json> usage = claude_test::usage(10, 5);
  std::optional<std::string> model = "claude-sonnet-4-5";
};

inline ordered_json assistant(const std::string& uuid, const std::string& parent, int second, const Answer& a) {
  ordered_json m;
  if (!a.message_id.empty()) m["id"] = a.message_id;
  if (a.model) m["model"] = *a.model;
  m["role"] = "assistant";
  m["content"] = a.content;
  // Without a stop reason the key stays and holds null, unlike model and usage, whose keys are
  // left out.
  m["stop_reason"] = a.stop ? ordered_json(*a.stop) : ordered_json(nullptr);
  if (a.usage) m["usage"] = *a.usage;
  ordered_json j;
  j["type"] = "assistant";
  if (!parent.empty()) j["parentUuid"] = parent;
  if (!uuid.empty()) j["uuid"] = uuid;
  j["sessionId"] = "s1";
  if (second >= 0) j["timestamp"] = at(second);
  if (!a.request_id.empty()) j["requestId"] = a.request_id;
  j["message"] = std::move(m);
  return j;
}

inline std::string lines(std::initializer_list<ordered_json> items) {
  std::string out;
  // dump() without an indent writes no line breaks and escapes those inside strings, so each item
  // takes exactly one line.
  for (const auto& j : items) out += j.dump() + "\n";
  return out;
}

inline std::vector<torvel::coding_agents::CapturedTurn> parse(const std::string& text, bool subagent = false) {
  using namespace torvel::coding_agents::agents::claude;
  // Tool associations are settled over the whole parsed result, so tests see the turns after both
  // steps.
  return settle_claude_tool_associations(parse_claude_transcript(text, subagent));
}

}  // namespace claude_test
