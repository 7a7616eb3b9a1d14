/*
 * Works out one status row per coding agent by comparing what is on disk with what an install
 * would have written. A row needs an entry in the integration state, a report script that carries
 * a version, and an agent-side file holding the expected entries, checked in that order. Failing
 * one of these leaves the row "not installed"; passing them all leads to the version comparison
 * that picks stale, needs reinstall or active. Errors of type base::Error met on the way become a
 * status and don't reach the page.
 */
#include "coding_agents/integration/hook_status.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/codex_trust.hpp"
#include "coding_agents/integration/detection.hpp"
#include "coding_agents/integration/hook_files.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Null stands for every shape that holds no list: a document or `hooks` that is not an object, an
// absent event, or a value that is not an array. Callers can then treat a damaged document like
// one without entries.
const Json* event_list(const Json& doc, std::string_view event) {
  if (!doc.is_object()) return nullptr;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return nullptr;
  auto it = hooks->find(std::string(event));
  return it == hooks->end() || !it->is_array() ? nullptr : &*it;
}

// Every hook object in the `hooks` arrays of an event's groups.
std::vector<const Json*> group_hooks(const Json& doc, std::string_view event) {
  // The pointers refer into `doc`, so the result must not outlive it. Groups of an unexpected
  // shape are skipped, but the hook values themselves are not checked: a caller must test
  // is_object() before looking up members.
  std::vector<const Json*> out;
  if (const Json* groups = event_list(doc, event)) {
    for (const Json& g : *groups) {
      auto inner = g.is_object() ? g.find("hooks") : g.end();
      if (!g.is_object() || inner == g.end() || !inner->is_array()) continue;
      for (const Json& h : *inner) out.push_back(&h);
    }
  }
  return out;
}

// Each event needs at least one hook with this exact command; other hooks and extra members such
// as a timeout don't matter. A missing `type` or `command` reads as null, which never equals the
// wanted text.
bool claude_entries_ok(const Json& doc, const std::string& command) {
  for (std::string_view event : claude_hook_events()) {
    bool found = false;
    for (const Json* h : group_hooks(doc, event)) {
      if (h->is_object() && h->value("type", Json()) == "command" && h->value("command", Json()) == command) found = true;
    }
    if (!found) return false;
  }
  return true;
}

bool codex_entries_ok(const fs::path& path, const Json& doc, const std::string& command) {
  // Stricter than the Claude Code check: the whole object must match, and it must be the
  // application's sole entry for the event. A leftover entry with an older path next to the right
  // one therefore fails.
  const Json want = Json{{"type", "command"}, {"command", command}, {"timeout", 10}};
  for (std::string_view event : codex_hook_events()) {
    std::vector<const Json*> ours;
    for (const Json* h : group_hooks(doc, event)) {
      if (is_app_hook_entry(*h)) ours.push_back(h);
    }
    if (ours.size() != 1 || *ours.front() != want) return false;
  }
  // Codex skips an untrusted hook without a word: without its record it is not active.
  return codex_hooks_trusted(path, doc);
}

// The entry must equal `want` in full, matcher included, because one event may be listed with
// several matchers. Other entries in the list are ignored.
bool cursor_entries_ok(const Json& doc, const std::string& command) {
  for (const auto& [event, matcher] : cursor_hook_events()) {
    const Json want = Json{{"command", command}, {"timeout", 10}, {"matcher", matcher}};
    const Json* list = event_list(doc, event);
    if (list == nullptr || std::find(list->begin(), list->end(), want) == list->end()) return false;
  }
  return true;
}

// The OpenCode plugin's version when it names the script; nothing otherwise.
std::optional<std::uint32_t> plugin_version(const fs::path& script) {
  const auto text = base::read_file(opencode_plugin_path());
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto version = parse_hook_version(text);
  // The path is escaped as a JSON string before the search, so quotes or backslashes in it compare
  // in escaped form. A plugin that starts a script at another path counts as not installed.
  std::string spawn = "Bun.spawn([";
  base::append_json_string(spawn, script.string());
  spawn += "]";
  if (!version || text.find(spawn) == std::string::npos) return std::nullopt;
  return version;
}

// Starts from "not installed", so each early return below reports that. Detection is filled in
// first and stays independent of the hooks: an agent can be detected with no hooks, or the
// reverse.
AgentHookStatus row(AgentKind kind, const IntegrationState& state) {
  AgentHookStatus r;
  r.name = agent_display_name(kind);
  r.detected = agent_detected(kind).detected();
  r.status = "not installed";
  const std::uint32_t current = current_hook_version(kind);

  auto agent = state.agents.find(std::string(agent_id(kind)));
  if (agent == state.agents.end()) return r;
  const fs::path dir = agent_config_dir(kind);
  const fs::path script = session_report_script_path(dir);
  std::optional<std::uint32_t> found = script_hook_version(dir);
  if (!found) return r;
  try {
    const std::string command = hook_command(script);
    bool ok = false;
    switch (kind) {
      case AgentKind::Claude:
        ok = claude_entries_ok(read_agent_json(agent_hook_file(kind), AgentJsonForm::kClaudeSettings), command);
        break;
      case AgentKind::Codex: {
        const fs::path path = agent_hook_file(kind);
        ok = codex_entries_ok(path, read_agent_json(path, AgentJsonForm::kHooksJson), command);
        break;
      }
      case AgentKind::Cursor:
        ok = cursor_entries_ok(read_agent_json(agent_hook_file(kind), AgentJsonForm::kHooksJson), command);
        break;
      case AgentKind::OpenCode:
        if (auto plugin = plugin_version(script)) {
          ok = true;
          // Two files carry a version here, and the older one decides. With the script at 7 and
          // the plugin at 6, `found` becomes 6 and the row reads "stale (v6; current v7)".
          found = std::min(*found, *plugin);
        }
        break;
    }
    if (!ok) return r;
  } catch (const base::Error&) {
    return r;
  }
  // The files are compared before the recorded version: "needs reinstall" means the files are
  // current but the integration state still records another version.
  if (*found != current) {
    r.status = "stale (v" + std::to_string(*found) + "; current v" + std::to_string(current) + ")";
  } else if (agent->second.hook_version != current) {
    r.status = "needs reinstall";
  } else {
    r.status = "active (v" + std::to_string(current) + ")";
    r.active = true;
  }
  return r;
}

}  // namespace

// The first line with the marker decides, even when its number is unusable; later markers are not
// tried. "# torvel-hook-version: +4" gives 4, while "4b" or an empty rest gives nothing.
std::optional<std::uint32_t> parse_hook_version(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto at = line.find("torvel-hook-version:"); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + std::string_view("torvel-hook-version:").size());
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
      if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
      if (rest.empty()) return std::nullopt;
      std::uint64_t n = 0;
      for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so `n` stays far below the 64-bit limit however long the
        // number is. 4294967295 is accepted and 4294967296 is not.
        if (n > 0xFFFFFFFFull) return std::nullopt;
      }
      return static_cast<std::uint32_t>(n);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> script_hook_version(const fs::path& dir) {
  try {
    const auto text = base::read_file(session_report_script_path(dir));
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return parse_hook_version(text);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::vector<AgentHookStatus> detect_coding_agents() {
  IntegrationState state;
  try {
    // A state that fails to load leaves the default one in place, so the page still gets its rows.
    state = load_integration_state();
  } catch (const base::Error&) {
  }
  std::vector<AgentHookStatus> rows;
  for (AgentKind kind : kAllAgents) rows.push_back(row(kind, state));
  return rows;
}

}  // namespace torvel::coding_agents
