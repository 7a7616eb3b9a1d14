/*
 * Lists the past sessions of each supported coding agent, giving every entry a key, a modification
 * time and the means to load it later. discover_agent_sessions picks the lister by agent kind.
 * Claude entries carry a hook payload as JSON text; the others carry a loader that reads the
 * session when called and holds what it needs, such as the shared Codex index or an open database.
 * The folder walks here pass over what they cannot list, but a failing Codex or Cursor database
 * fails the whole listing for that agent.
 */
#include "coding_agents/agents/discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/agents/codex/codex_history.hpp"
#include "coding_agents/agents/cursor/cursor_history.hpp"
#include "coding_agents/agents/cursor/cursor_store.hpp"
#include "coding_agents/agents/opencode/opencode_store.hpp"
#include "coding_agents/capture/capture_helpers.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents::agents {
namespace {

// An agent that was not installed has no such folder and so simply lists no sessions from it.
std::vector<base::DirEntry> entries_or_none(const Path& dir) {
  try {
    return base::list_directory(dir);
  } catch (const base::Error&) {
    return {};
  }
}

// None when the file has gone or can't be examined; the callers then leave it out.
std::optional<Timestamp> modified_time(const Path& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return base::from_file_time(t);
}

// Oldest first, with the path breaking ties so that the result does not depend on the order in
// which folders were read.
void sort_found(std::vector<FoundTranscript>& found) {
  std::sort(found.begin(), found.end(), [](const FoundTranscript& a, const FoundTranscript& b) {
    return std::tie(a.modified, a.path) < std::tie(b.modified, b.path);
  });
}

// A count outside the timestamp range gives the default timestamp, so the session stays listed
// instead of being dropped.
Timestamp millis_or_epoch(std::int64_t millis) { return Timestamp::from_unix_millis(millis).value_or(Timestamp{}); }

// ---- Claude Code ----

std::vector<DiscoveredSession> discover_claude() {
  const Path projects = claude_home_dir() / "projects";
  std::vector<FoundTranscript> found;
  // Checks both the type and the extension, so callers may offer it any path, folders included.
  auto take = [&](const Path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || path.extension() != ".jsonl") return;
    if (auto t = modified_time(path)) found.push_back({*t, path});
  };
  for (const auto& project : entries_or_none(projects)) {
    const Path dir = projects / project.name;
    for (const auto& entry : entries_or_none(dir)) {
      const Path path = dir / entry.name;
      // Each entry is tried both ways: a session's .jsonl file is taken here, while a session's
      // folder is refused here and searched for subagent transcripts on the next line.
      take(path);
      for (const Path& sub : claude::list_claude_subagent_transcripts(path / "subagents")) take(sub);
    }
  }
  sort_found(found);
  return claude_session_hook_payloads(found);
}

// ---- Codex ----

std::unordered_map<std::string, std::string> codex_titles(const Path& home) {
  // Titles are a bonus: a missing index gives none, and a line that is broken or lacks a field is
  // skipped. For a repeated id the last usable name wins, so "Draft" followed by "Final" gives
  // "Final", and a blank name after that changes nothing.
  std::unordered_map<std::string, std::string> titles;
  AgentFileBytes bytes;
  try {
    bytes = read_agent_file(home / "session_index.jsonl");
  } catch (const base::Error&) {
    return titles;
  }
  std::string_view text = bytes.view();
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Moves pos past the line before it is parsed, so the continue statements below cannot loop on
    // a bad line.
    std::string_view line = base::next_line(text, pos);
    JsonValue value;
    try {
      value = base::parse_json(line);
    } catch (const base::Error&) {
      continue;
    }
    if (!value.is_object()) continue;
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) continue;
    auto name = value.find("thread_name");
    if (name == value.end() || !name->is_string()) continue;
    if (auto title = non_blank_text(std::string_view(name->get_ref<const std::string&>()))) titles[id->get<std::string>()] = *title;
  }
  return titles;
}

std::unordered_map<std::string, std::string> read_codex_links(const Path& db_path) {
  std::unordered_map<std::string, std::string> parents;
  auto db = base::open_sqlite_read_only(db_path);
  {
    // Preparing the query below would fail on a database without this table, so its presence is
    // asked first; without it there are no links.
    auto q = db.query("SELECT count(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = 'thread_spawn_edges'");
    if (!q.next() || q.integer(0) == 0) return parents;
  }
  auto q = db.query("SELECT child_thread_id, parent_thread_id FROM thread_spawn_edges");
  try {
    while (q.next()) {
      // One bad row fails the whole read, unlike a bad title line, because a skipped link would
      // leave a subagent without its parent.
      if (q.type(0) != base::SqliteType::kText || q.type(1) != base::SqliteType::kText) {
        throw base::Error("a thread id is not text");
      }
      // These views point into the current row and are good only until the next step, so the map
      // gets copies. A child listed twice keeps the parent read last.
      const std::string_view child = q.bytes(0);
      const std::string_view parent = q.bytes(1);
      if (!base::is_valid_utf8(child) || !base::is_valid_utf8(parent)) throw base::Error("a thread id is not valid UTF-8");
      parents[std::string(child)] = std::string(parent);
    }
  } catch (const base::Error& e) {
    throw e.wrap("failed to read Codex subagent links");
  }
  return parents;
}

std::unordered_map<std::string, std::string> codex_links(const Path& home) {
  // The highest number wins, compared as a number: state_10.sqlite beats state_9.sqlite. Equal
  // numbers, as in state_5.sqlite and state_05.sqlite, are settled by the greater path.
  std::optional<std::pair<std::uint32_t, Path>> best;
  for (const auto& entry : entries_or_none(home)) {
    auto candidate = pick_codex_state_db(home / entry.name);
    if (candidate && (!best || std::tie(candidate->first, candidate->second) > std::tie(best->first, best->second))) {
      best = std::move(candidate);
    }
  }
  // No database at all is not an error; the sessions are then listed without links.
  if (!best) return {};
  // A store that cannot be read (busy, corrupt) fails the listing: sessions imported without
  // their links would never get them, while a later run imports them whole.
  try {
    return read_codex_links(best->second);
  } catch (const base::Error& e) {
    throw e.wrap("failed to read " + best->second.string());
  }
}

// Rollouts at any depth below each root; a folder reached twice (a link loop) is entered once.
std::vector<FoundTranscript> codex_rollouts(const std::vector<Path>& roots) {
  std::vector<FoundTranscript> found;
  std::set<FileIdentity> entered;
  // Reversed so that the first root is popped first. It matters when a folder can be reached from
  // both roots: its files are recorded under the path that got there first.
  std::vector<Path> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const Path dir = std::move(stack.back());
    stack.pop_back();
    auto id = file_identity(dir);
    // Skips a root that does not exist as well as a folder already walked, since identity is
    // compared and not the path.
    if (!id || !id->directory || !entered.insert(*id).second) continue;
    for (const auto& entry : entries_or_none(dir)) {
      const Path path = dir / entry.name;
      auto kind = entry.kind;
      if (kind == base::EntryKind::kSymlink) {
        // A link is treated as what it points to, and one that leads nowhere is skipped. Linked
        // folders are safe from endless descent only because of the identity check above.
        auto target = file_identity(path);
        if (!target) continue;
        kind = target->directory ? base::EntryKind::kDirectory : base::EntryKind::kFile;
      }
      if (kind == base::EntryKind::kDirectory) {
        stack.push_back(path);
        continue;
      }
      if (path.extension() != ".jsonl" || !base::is_valid_utf8(entry.name) || !entry.name.starts_with("rollout-")) continue;
      if (auto t = modified_time(path)) found.push_back({*t, path});
    }
  }
  sort_found(found);
  return found;
}

std::vector<DiscoveredSession> discover_codex() {
  const Path home = codex_home_dir();
  // One index serves all the loaders; shared ownership keeps it alive after this function returns,
  // until the last loader is gone.
  auto index = std::make_shared<codex::CodexSessionIndex>();
  index->titles = codex_titles(home);
  index->parents = codex_links(home);
  std::vector<DiscoveredSession> out;
  for (auto& [modified, path] : codex_rollouts({home / "sessions", home / "archived_sessions"})) {
    // The loader takes its own copy of the path, because the list being walked is gone by the time
    // it runs.
    out.push_back({path.string(), SessionLoader([path = path, index] { return codex::load_codex_rollout(path, *index); }),
                   modified});
  }
  return out;
}

// ---- OpenCode ----

std::vector<DiscoveredSession> discover_opencode() {
  auto listing = opencode::list_opencode_sessions();
  std::vector<DiscoveredSession> out;
  for (auto& row : listing.sessions) {
    const Timestamp modified = millis_or_epoch(row.time_updated);
    // Key and time are taken before the row is moved into the loader. The loader also holds the
    // database handle, which must still be there when the session is loaded.
    std::string key = row.id;
    out.push_back({std::move(key),
                   SessionLoader([row = std::move(row), db = listing.db] { return opencode::load_opencode_session(row, *db); }),
                   modified});
  }
  return out;
}

// ---- Cursor ----

std::vector<DiscoveredSession> discover_cursor() {
  std::vector<DiscoveredSession> out;
  std::set<std::string, std::less<>> chat_ids;
  if (auto db_path = cursor::cursor_state_db_path()) {
    // Shared by the chat loaders, so the connection stays open for as long as one of them exists.
    auto db = std::make_shared<base::SqliteConnection>(base::open_sqlite_read_only(*db_path));
    // A row that is not JSON would fail json_extract for the whole query: such a row is listed
    // undated and fails alone when it is loaded.
    auto q = db->query(
        "SELECT substr(key, 14),\n"
        "                CASE WHEN json_valid(value) THEN\n"
        "                coalesce(json_extract(value, '$.lastUpdatedAt'), json_extract(value, '$.createdAt')) END\n"
        "         FROM cursorDiskKV WHERE key >= 'composerData:' AND key < 'composerData;'");
    // "composerData:" is 13 characters, so substr from 14 leaves the bare id. In ASCII ';' comes
    // right after ':', so the key range takes in exactly the keys with that prefix. The time
    // stands first in the pair so that plain sorting orders by time, then id.
    std::vector<std::pair<std::int64_t, std::string>> chats;
    try {
      while (q.next()) {
        if (q.type(0) != base::SqliteType::kText) throw base::Error("a chat id is not text");
        const std::string_view id = q.bytes(0);
        if (!base::is_valid_utf8(id)) throw base::Error("a chat id is not valid UTF-8");
        // A chat without an integer date sorts as time 0 and stays in the list.
        chats.emplace_back(q.integer_if(1).value_or(0), std::string(id));
      }
    } catch (const base::Error& e) {
      throw e.wrap("failed to list Cursor chats");
    }
    std::sort(chats.begin(), chats.end());
    for (auto& [millis, id] : chats) {
      chat_ids.insert(id);
      out.push_back({id, SessionLoader([id = id, db] { return cursor::load_cursor_chat(id, *db); }), millis_or_epoch(millis)});
    }
  }
  // Transcripts follow the chats as a second run, each oldest first; the two are not merged by
  // time. Without a database there are no chat ids, so all transcripts are listed.
  for (auto& file : cursor::list_cursor_agent_transcripts(cursor::cursor_projects_dir())) {
    if (chat_ids.contains(file.session_id)) continue;  // the chat covers it
    // Time and key are read before the file record is moved into the loader.
    const Timestamp modified = file.modified;
    std::string key = file.session_id;
    out.push_back({std::move(key), SessionLoader([file = std::move(file)] { return cursor::load_cursor_agent_transcript(file); }),
                   modified});
  }
  return out;
}

}  // namespace

Path claude_home_dir() {
  // The variable replaces the whole .claude folder, not the home folder: set to /x, it puts the
  // projects in /x/projects.
  if (auto dir = agent_env_path("CLAUDE_CONFIG_DIR")) return *dir;
  return home_dir_or_dot() / ".claude";
}

Path codex_home_dir() {
  if (auto dir = agent_env_path("CODEX_HOME")) return *dir;
  return home_dir_or_dot() / ".codex";
}

std::vector<DiscoveredSession> claude_session_hook_payloads(const std::vector<FoundTranscript>& transcripts) {
  std::vector<DiscoveredSession> out;
  for (const auto& [modified, path] : transcripts) {
    // Paths and ids go into JSON text, which must be UTF-8, so a transcript that fails this test
    // is left out.
    if (!base::is_valid_utf8(path.native())) continue;
    const Path parent = path.parent_path();
    JsonValue payload;
    // The folder name alone marks a subagent. For /p/s1/subagents/a.jsonl the session id is s1,
    // the main transcript is /p/s1.jsonl, and the file itself goes under agent_transcript_path.
    if (parent.filename() == "subagents") {
      const Path session_dir = parent.parent_path();
      const std::string session_id = session_dir.filename().native();
      if (!base::is_valid_utf8(session_id) || !base::is_valid_utf8(session_dir.native())) continue;
      Path main = session_dir;
      // The main transcript's path is derived from the folder's name; whether the file exists is
      // not checked.
      main.replace_extension("jsonl");
      payload = {{"session_id", session_id},
                 {"transcript_path", main.native()},
                 {"hook_event_name", "SubagentStop"},
                 {"agent_transcript_path", path.native()}};
    } else {
      const std::string stem = path.stem().native();
      if (!base::is_valid_utf8(stem)) continue;
      payload = {{"session_id", stem}, {"transcript_path", path.native()}, {"hook_event_name", "Stop"}};
    }
    out.push_back({path.native(), base::to_compact_json(payload), modified});
  }
  return out;
}

// Accepts state_{number}.sqlite and returns the number with the full path, so the caller can
// compare candidates. Anything else gives none.
std::optional<std::pair<std::uint32_t, Path>> pick_codex_state_db(const Path& entry) {
  const std::string name = entry.filename().native();
  // 14 is the shortest possible name: 6 characters of prefix, one digit and 7 of suffix. It also
  // keeps the subtraction below from wrapping.
  if (!base::is_valid_utf8(name) || name.size() < 14 || !name.starts_with("state_") || !name.ends_with(".sqlite")) {
    return std::nullopt;
  }
  std::string_view digits(name);
  // For state_12.sqlite, 15 characters long, this leaves 15 - 6 - 7 = 2 characters, "12".
  digits = digits.substr(6, digits.size() - 6 - 7);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Reached by state_+.sqlite, where the sign was the only character.
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so n is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. 4294967296 is refused.
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  return std::make_pair(static_cast<std::uint32_t>(n), entry);
}

// Keeps the kinds whose id has an entry in the state, in the order they were given.
std::vector<AgentKind> find_agent_in_map(const std::vector<AgentKind>& kinds, const IntegrationState& state) {
  std::vector<AgentKind> out;
  for (AgentKind kind : kinds) {
    if (state.agents.contains(std::string(agent_id(kind)))) out.push_back(kind);
  }
  return out;
}

std::vector<DiscoveredSession> discover_agent_sessions(AgentKind kind) {
  // There is no default case, so compilers can warn when a new agent kind is not handled. The
  // return after the switch serves only values outside the enumeration.
  switch (kind) {
    case AgentKind::Claude:
      return discover_claude();
    case AgentKind::Codex:
      return discover_codex();
    case AgentKind::OpenCode:
      return discover_opencode();
    case AgentKind::Cursor:
      return discover_cursor();
  }
  return {};
}

}  // namespace torvel::coding_agents::agents
