#pragma once
// Claude Code sessions of many finished turns in a HOME's project folder, with the event ids an
// import must deliver for them.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents {

// A Claude transcript of `turns` finished turns: a prompt, then an answer that ends the turn.
inline std::string claude_transcript(const std::string& session, int turns) {
  std::string out;
  std::string parent = "null";
  for (int t = 0; t < turns; ++t) {
    const std::string user = fmt::format("{}-u{}", session, t);
    const std::string answer = fmt::format("{}-a{}", session, t);
    const std::string at = fmt::format("2025-11-04T10:{:02}:{:02}.000Z", t / 60 % 60, t % 60);
    out += fmt::format(
        R"({{"parentUuid":{},"isSidechain":false,"type":"user","sessionId":"{}","cwd":"/home/dev/p",)"
        R"("message":{{"role":"user","content":"step {} of the refactoring"}},"uuid":"{}","timestamp":"{}"}})"
        "\n",
        parent, session, t, user, at);
    out += fmt::format(
        R"({{"parentUuid":"{}","isSidechain":false,"type":"assistant","sessionId":"{}","cwd":"/home/dev/p",)"
        R"("message":{{"model":"claude-sonnet-4-5-20250929","id":"msg_{}","type":"message","role":"assistant",)"
        R"("content":[{{"type":"text","text":"Done with step {}: {}"}}],"stop_reason":"end_turn",)"
        R"("stop_sequence":null,"usage":{{"input_tokens":6,"output_tokens":120}}}},"requestId":"req_{}",)"
        R"("uuid":"{}","timestamp":"{}"}})"
        "\n",
        user, session, t, t, std::string(400, 'x'), t, answer, at);
    parent = "\"" + answer + "\"";
  }
  return out;
}

struct ClaudeSessionFile {
  std::string id;
  std::filesystem::path path;
  std::set<std::string> event_ids;
};

// One session per entry of `turns`, with that many turns, in `home`/.claude/projects.
inline std::vector<ClaudeSessionFile> write_claude_sessions(const std::filesystem::path& home,
                                                            const std::vector<int>& turns) {
  const std::filesystem::path project = home / ".claude" / "projects" / "-home-dev-p";
  std::filesystem::create_directories(project);
  std::vector<ClaudeSessionFile> sessions;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    ClaudeSessionFile s;
    s.id = fmt::format("5e55{:04}-1b4d-4e8f-a0c7-000000000000", i);
    s.path = project / (s.id + ".jsonl");
    base::write_file(s.path, claude_transcript(s.id, turns[i]));
    // The ids the import must deliver, as the reader finds the turns.
    const auto hook = agents::claude::parse_claude_hook(
        base::Json{{"session_id", s.id}, {"transcript_path", s.path.string()}, {"hook_event_name", "Stop"}}.dump());
    for (const auto& turn : agents::claude::read_claude_transcript(hook).turns) {
      if (turn.completed()) s.event_ids.insert(stable_event_id("claude", s.id, turn.id));
    }
    EXPECT_EQ(s.event_ids.size(), static_cast<std::size_t>(turns[i]));
    sessions.push_back(std::move(s));
  }
  return sessions;
}

}  // namespace torvel::coding_agents
