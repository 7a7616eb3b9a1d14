#include "support/past_sessions.hpp"

#include <chrono>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

namespace torvel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kFixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures";
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

std::string read_fixture(const fs::path& rel) {
  std::ifstream in(kFixtures / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::size_t PastSessions::listed() const {
  std::size_t n = 0;
  for (const auto& a : agents) n += a.listed;
  return n;
}

std::size_t PastSessions::turns() const {
  std::size_t n = 0;
  for (const auto& a : agents) n += a.turns;
  return n;
}

PastSessions fill_past_sessions(const fs::path& home, base::Timestamp now) {
  const std::int64_t t = now.seconds;
  PastSessions out;
  const fs::path config = home / ".config";

  // Claude Code: two completed turns, and one of the subagent it ran.
  const std::string claude_session = "7d1c6b2e-5a43-4f0e-9c1d-2b8e6f4a9c10";
  const fs::path project = home / ".claude/projects/-home-dev-shop";
  out.claude_transcript = project / (claude_session + ".jsonl");
  put_file(out.claude_transcript, read_fixture("claude/session.jsonl"), t - kHour);
  put_file(project / claude_session / "subagents/agent-a91f3c2.jsonl", read_fixture("claude/agent-a91f3c2.jsonl"),
      t - 2 * kHour);
  put_file(project / claude_session / "subagents/agent-a91f3c2.meta.json", read_fixture("claude/agent-a91f3c2.meta.json"),
      t - 2 * kHour);
  out.agents[0] = {2, 2, 3, 0};

  // Codex: the real rollout as the current session, linked to a parent thread, and a copy of it
  // under another id as an archived one.
  const std::string rollout = read_fixture("codex/rollout.jsonl");
  out.codex_session_id = "01a2832a-2538-7bc3-afb6-a1dfe8f87c00";
  const std::string archived_id = "01a2832a-2538-7bc3-afb6-a1dfe8f87cff";
  out.codex_rollout = home / (".codex/sessions/2026/12/17/rollout-2026-12-17T08-41-47-" + out.codex_session_id + ".jsonl");
  put_file(out.codex_rollout, rollout, t - 12 * kHour);
  out.codex_archived = home / (".codex/archived_sessions/rollout-2026-10-02T09-00-00-" + archived_id + ".jsonl");
  put_file(out.codex_archived, replace_all(rollout, out.codex_session_id, archived_id), t - 60 * kDay);
  put_file(home / ".codex/session_index.jsonl",
      Json{{"id", out.codex_session_id}, {"thread_name", "Fix the build"}}.dump() + "\n", t - 12 * kHour);
  {
    SqliteBuilder db(home / ".codex/state_5.sqlite");
    db.exec("CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT, status TEXT)");
    db.run("INSERT INTO thread_spawn_edges VALUES (?1, ?2, 'done')", {std::string("parent-1"), out.codex_session_id});
  }
  out.agents[1] = {2, 2, 4, 0};

  // OpenCode: its own store, its changes moved in time so the latest is two hours back. Creation
  // times stay as the records inside give them: a message older than its session is a fork's copy.
  const fs::path store = home / ".local/share/opencode/opencode.db";
  fs::create_directories(store.parent_path());
  fs::copy_file(kFixtures / "opencode/opencode.db", store);
  {
    constexpr std::int64_t kLatestMs = 1797497751431;  // the store's greatest time_updated
    const std::int64_t shift = (t - 2 * kHour) * 1000 - kLatestMs;
    SqliteBuilder db(store);
    for (const char* table : {"session", "message", "part"}) {
      db.run(std::string("UPDATE ") + table + " SET time_updated = time_updated + ?1", {shift});
    }
  }
  fs::create_directories(config / "opencode");
  out.agents[2] = {3, 3, 3, 0};

  // Cursor: one editor chat, a chat row that cannot be read, and CLI transcripts (the one of the
  // chat is covered by it).
  {
    fs::create_directories(config / "Cursor/User/globalStorage");
    CursorStateDb db(config / "Cursor/User/globalStorage/state.vscdb");
    const std::int64_t ms = (t - 40 * kDay) * 1000;
    db.put_composer("chat-1", {{"_v", 2}, {"lastUpdatedAt", ms}, {"createdAt", ms - 60000},
                               {"fullConversationHeadersOnly", {{{"bubbleId", "u"}}, {{"bubbleId", "a"}}}}});
    db.put_bubble("chat-1", "u", {{"type", 1}, {"bubbleId", "u"}, {"text", "Rename the helper"}, {"createdAt", ms - 50000}});
    db.put_bubble("chat-1", "a", {{"type", 2}, {"text", "Renamed it."}, {"createdAt", ms - 40000}});
    db.put("composerData:broken", std::string("{oops"));
  }
  const std::string cli =
      "{\"role\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}}\n"
      "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Hello.\"}]}}\n";
  put_file(config / "cursor/projects/x/agent-transcripts/chat-1/chat-1.jsonl", cli, t - 41 * kDay);
  put_file(config / "cursor/projects/x/agent-transcripts/cli-1/cli-1.jsonl", cli, t - 41 * kDay);
  out.agents[3] = {3, 2, 2, 1};
  return out;
}

}  // namespace torvel::test
