#include "coding_agents/integration/hook_files.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/integration/codex_trust.hpp"
#include "platform/app_location.hpp"

namespace torvel::coding_agents {
namespace {

using base::Json;
namespace fs = std::filesystem;

std::vector<std::string_view> group_events(AgentKind kind) {
  if (kind == AgentKind::Claude) return {claude_hook_events().begin(), claude_hook_events().end()};
  return {codex_hook_events().begin(), codex_hook_events().end()};
}

std::string utf8_path(const fs::path& p) {
  std::string text = p.string();
  if (!base::is_valid_utf8(text)) {
    throw base::Error("path contains invalid UTF-8 characters: " + base::utf8_lossy(text));
  }
  return text;
}

Json hook_object(std::string_view command) {
  return Json{{"type", "command"}, {"command", command}, {"timeout", 10}};
}

Json* event_array(Json& doc, std::string_view event) {
  auto hooks = doc.find("hooks");
  if (hooks == doc.end()) return nullptr;
  auto it = hooks->find(std::string(event));
  return it == hooks->end() ? nullptr : &*it;
}

// The groups of one event without the application's entries; a group left empty goes.
Json kept_groups(Json& doc, std::string_view event) {
  Json kept = Json::array();
  const Json* groups = event_array(doc, event);
  if (groups == nullptr) return kept;
  for (const Json& group : *groups) {
    auto inner = group.is_object() ? group.find("hooks") : group.end();
    if (!group.is_object() || inner == group.end() || !inner->is_array()) {
      kept.push_back(group);
      continue;
    }
    Json entries = Json::array();
    for (const Json& e : *inner) {
      if (!is_app_hook_entry(e)) entries.push_back(e);
    }
    if (entries.empty()) continue;
    Json copy = group;
    copy["hooks"] = std::move(entries);
    kept.push_back(std::move(copy));
  }
  return kept;
}

Json kept_entries(Json& doc, std::string_view event) {
  Json kept = Json::array();
  if (const Json* entries = event_array(doc, event)) {
    for (const Json& e : *entries) {
      if (!is_app_hook_entry(e)) kept.push_back(e);
    }
  }
  return kept;
}

void set_event(Json& doc, std::string_view event, Json list) {
  Json& hooks = doc["hooks"];
  if (list.empty()) {
    hooks.erase(std::string(event));
  } else {
    hooks[std::string(event)] = std::move(list);
  }
}

AgentJsonForm json_form(AgentKind kind) {
  return kind == AgentKind::Claude ? AgentJsonForm::kClaudeSettings : AgentJsonForm::kHooksJson;
}

void check_shape(const Json& doc) {
  if (!doc.is_object()) throw base::Error("the top level is not an object");
  auto hooks = doc.find("hooks");
  if (hooks == doc.end()) return;
  if (!hooks->is_object()) throw base::Error("`hooks` is not an object");
  for (const auto& [event, value] : hooks->items()) {
    if (!value.is_array()) throw base::Error("`hooks." + event + "` is not an array");
  }
}

base::AtomicWriter& script_writer() {
  static base::AtomicWriter writer(
      base::AtomicWriteOptions{.default_name = "script", .create_parent = false, .file_mode = 0755});
  return writer;
}

// Refuses to replace a file at `path` that does not carry `marker`.
void check_ours(const fs::path& path, std::string_view marker) {
  if (base::entry_kind_followed(path) != base::EntryKind::kFile) return;
  const std::string text = base::read_file(path);
  if (text.find(marker) == std::string::npos) {
    throw base::Error("refusing to replace " + path.string() + ": Torvel didn't write it");
  }
}

void write_document(const fs::path& path, const Json& doc) {
  create_parent_dir(path);
  write_agent_hook_file(path, base::to_pretty_json(doc));
}

// Codex's hooks.json with its trust records in config.toml: both change, or neither does.
void write_with_trust(const fs::path& path, const Json& doc, CodexTrustEdit trust) {
  const std::optional<std::string> before = base::read_file_if_exists(path);
  write_document(path, doc);
  try {
    trust.commit();
  } catch (...) {
    try {
      if (before) {
        write_agent_hook_file(path, *before);
      } else {
        base::remove_file_if_exists(path);
      }
    } catch (const base::Error&) {
    }
    throw;
  }
}

}  // namespace

const std::array<std::string_view, 2>& claude_hook_events() {
  static constexpr std::array<std::string_view, 2> events = {"Stop", "SubagentStop"};
  return events;
}

const std::array<CursorHookEvent, 6>& cursor_hook_events() {
  static constexpr std::array<CursorHookEvent, 6> events = {{
      {"beforeSubmitPrompt", "UserPromptSubmit"},
      {"afterAgentResponse", "AgentResponse"},
      {"stop", "Stop"},
      {"preToolUse", "*"},
      {"postToolUse", "*"},
      {"postToolUseFailure", "*"},
  }};
  return events;
}

std::uint32_t current_hook_version(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude:
      return 4;
    case AgentKind::Codex:
      return 2;
    case AgentKind::OpenCode:
      return 7;
    case AgentKind::Cursor:
      return 2;
  }
  return 0;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

fs::path session_report_script_path(const fs::path& dir) { return dir / "hooks" / std::string(kReportScriptName); }

std::string hook_command(const fs::path& script) { return "bash " + shell_single_quote(utf8_path(script)); }

fs::path opencode_plugin_path() { return opencode_config_dir() / "plugins" / std::string(kOpenCodePluginName); }

fs::path agent_hook_file(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude:
      return claude_home_dir() / "settings.json";
    case AgentKind::Codex:
      return codex_home_dir() / "hooks.json";
    case AgentKind::OpenCode:
      return opencode_plugin_path();
    case AgentKind::Cursor:
      return cursor_config_dir() / "hooks.json";
  }
  return {};
}

std::string session_report_script_text(std::string_view agent_id, std::uint32_t version, const fs::path& state_dir,
                                       const fs::path& exe) {
  const fs::path log = state_dir / "report.log";
  fs::path log_dir = log.parent_path();
  if (log_dir.empty()) log_dir = ".";
  std::string s = "#!/usr/bin/env bash\n";
  s += "# " + std::string(kScriptMarker) + " - do not edit. " + std::string(kHookVersionMarker) + " " +
       std::to_string(version) + "\n";
  s += "# Captures this session's completed turns for Torvel.\n";
  s += "mkdir -p " + shell_single_quote(utf8_path(log_dir)) + "\n";
  s += "if [ -t 0 ]; then payload=''; else payload=$(cat); fi\n";
  s += "report() { printf '%s' \"$payload\" | TORVEL_DESKTOP_STATE_DIR=" + shell_single_quote(utf8_path(state_dir)) +
       " " + shell_single_quote(utf8_path(exe)) + " agents report --agent " + shell_single_quote(agent_id) + " >>" +
       shell_single_quote(utf8_path(log)) + " 2>&1; }\n";
  s += "report || true\n";
  s += "# The agent can write a turn's last message after this hook returns: look again shortly.\n";
  s += "( sleep 5; report; sleep 15; report ) </dev/null >/dev/null 2>&1 &\n";
  s += "exit 0\n";
  return s;
}

std::string opencode_plugin_text(const fs::path& script, std::uint32_t version) {
  std::string quoted;
  base::append_json_string(quoted, utf8_path(script));
  std::string s = std::string(kPluginMarker) + " " + std::string(kHookVersionMarker) + " " + std::to_string(version) +
                  "\n";
  s += R"(export default {
  id: "torvel.session-report",
  server: async ({ client }) => {
    // A session's parent, agent and creation time never change, so each is looked up once. A
    // subagent's session carries its parent, which links it to the session that spawned it.
    const sessions = new Map()
    const sessionInfo = (sessionID) => {
      if (!sessions.has(sessionID)) {
        const lookup = client.session.get({ path: { id: sessionID } }).then((res) => {
          if (!res || !res.data) throw new Error("session lookup failed")
          // A fork's copies of its parent's messages are older than the fork itself.
          const created = res.data.time && res.data.time.created
          return { parent_id: res.data.parentID || undefined, agent: res.data.agent || undefined,
                   session_created: Number.isInteger(created) ? created : undefined }
        })
        sessions.set(sessionID, lookup.catch(() => {
          sessions.delete(sessionID)
          return {}
        }))
      }
      return sessions.get(sessionID)
    }
    return {
      event: async ({ event }) => {
        if (!event || event.type !== "session.idle") return
        const sessionID = event.properties && event.properties.sessionID
        if (!sessionID) return
        try {
          const [res, session] = await Promise.all([
            client.session.messages({ path: { id: sessionID } }),
            sessionInfo(sessionID),
          ])
          if (!res || !Array.isArray(res.data)) return
          const payload = JSON.stringify({ session_id: sessionID, ...session, messages: res.data })
          // OpenCode can exit right after this event: start the report now and never wait for it.
          const child = Bun.spawn([)";
  s += quoted;
  s += R"(], {
            stdin: new TextEncoder().encode(payload), stdout: "ignore", stderr: "ignore",
          })
          child.unref()
        } catch {
          // Telemetry must never interrupt the coding session.
        }
      },
    }
  },
}
)";
  return s;
}

fs::path write_session_report_script(const fs::path& dir, std::string_view agent_id, std::uint32_t version) {
  base::make_directories(session_report_script_path(dir).parent_path());
  fs::path exe;
  try {
    exe = platform::system_app_location().current_exe();
  } catch (const base::Error& e) {
    throw e.wrap("cannot determine the path of the running Torvel app");
  }
  return write_session_report_script(dir, agent_id, version, exe);
}

fs::path write_session_report_script(const fs::path& dir, std::string_view agent_id, std::uint32_t version,
                                     const fs::path& exe) {
  const fs::path path = session_report_script_path(dir);
  base::make_directories(path.parent_path());
  const std::string text = session_report_script_text(agent_id, version, coding_agents_state_dir(), exe);
  check_ours(path, kScriptMarker);
  refuse_read_only_agent_file(path);
  script_writer().write(path, text);
  return path;
}

Json read_agent_json(const fs::path& path, AgentJsonForm form) {
  if (base::entry_kind_followed(path) == base::EntryKind::kMissing) return Json::object();
  const std::string text = base::read_file(path);
  if (base::is_valid_utf8(text) && base::is_blank(text)) return Json::object();
  try {
    // Numbers the edit does not touch go back as they were written.
    Json doc = base::parse_json(text, base::JsonNumbers::kKeepText);
    check_shape(doc);
    return doc;
  } catch (const base::Error& e) {
    throw e.wrap(path.string() + (form == AgentJsonForm::kClaudeSettings
                                      ? " is not valid JSON — fix or move it, then retry"
                                      : " is not valid JSON; fix or move it, then retry"));
  }
}

void write_agent_hook_file(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  for (int hops = 0; base::entry_kind(target) == base::EntryKind::kSymlink; ++hops) {
    if (hops == 40) throw base::file_error(base::FileAction::kWrite, path, ELOOP);
    const fs::path link = fs::read_symlink(target);
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  try {
    refuse_read_only_agent_file(target);
  } catch (const base::Error& e) {
    throw base::file_error(base::FileAction::kWrite, path, e.os_error());
  }
  write_agent_file_atomically(target, bytes);
}

bool is_app_hook_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("command");
  return it != entry.end() && it->is_string() &&
         it->get_ref<const std::string&>().find(kReportScriptName) != std::string::npos;
}

void add_hook_entries(AgentKind kind, Json& doc, std::string_view command) {
  if (!doc.contains("hooks")) doc["hooks"] = Json::object();
  if (kind == AgentKind::Cursor) {
    doc["version"] = 1;
    for (const auto& [event, matcher] : cursor_hook_events()) {
      Json list = kept_entries(doc, event);
      list.push_back(Json{{"command", command}, {"timeout", 10}, {"matcher", matcher}});
      set_event(doc, event, std::move(list));
    }
    return;
  }
  for (std::string_view event : group_events(kind)) {
    Json list = kept_groups(doc, event);
    Json group = Json{{"hooks", Json::array({hook_object(command)})}};
    if (kind == AgentKind::Claude) group["matcher"] = "*";
    list.push_back(std::move(group));
    set_event(doc, event, std::move(list));
  }
}

void drop_hook_entries(AgentKind kind, Json& doc) {
  if (!doc.contains("hooks")) doc["hooks"] = Json::object();
  if (kind == AgentKind::Cursor) {
    for (const auto& e : cursor_hook_events()) set_event(doc, e.event, kept_entries(doc, e.event));
    return;
  }
  for (std::string_view event : group_events(kind)) set_event(doc, event, kept_groups(doc, event));
}

void install_agent_hook_entries(AgentKind kind, const fs::path& script) {
  const std::string command = hook_command(script);
  const AgentFilesLock lock(hook_lock_files(kind));
  if (kind == AgentKind::OpenCode) {
    const fs::path plugin = opencode_plugin_path();
    base::make_directories(plugin.parent_path());
    check_ours(plugin, kPluginMarker);
    write_agent_hook_file(plugin, opencode_plugin_text(script, current_hook_version(kind)));
    return;
  }
  const fs::path path = agent_hook_file(kind);
  Json doc = read_agent_json(path, json_form(kind));
  const Json before = doc;
  add_hook_entries(kind, doc, command);
  if (kind == AgentKind::Codex) {
    // Codex runs only trusted hooks: the trust records go in with the entries, or neither does.
    write_with_trust(path, doc, prepare_codex_trust(path, before, doc, command));
    return;
  }
  write_document(path, doc);
}

void remove_session_report_script(const fs::path& dir) {
  const fs::path path = session_report_script_path(dir);
  if (!base::path_exists(path)) return;
  base::remove_file(path);
}

void restore_session_report_script(const fs::path& dir, const std::optional<std::string>& before) {
  if (!before) {
    remove_session_report_script(dir);
    return;
  }
  script_writer().write(session_report_script_path(dir), *before);
}

void remove_agent_hooks(AgentKind kind) {
  const AgentFilesLock lock(hook_lock_files(kind));
  if (kind == AgentKind::OpenCode) {
    const fs::path plugin = opencode_plugin_path();
    if (base::entry_kind_followed(plugin) == base::EntryKind::kFile) {
      const std::string text = base::read_file(plugin);
      if (text.find(kPluginMarker) != std::string::npos) {
        refuse_read_only_agent_file(plugin, base::FileAction::kRemove);
        base::remove_file(plugin);
      }
    }
  } else {
    const fs::path path = agent_hook_file(kind);
    if (base::path_exists(path)) {
      Json doc = read_agent_json(path, json_form(kind));
      if (kind == AgentKind::Codex) {
        const Json before = doc;
        drop_hook_entries(kind, doc);
        CodexTrustEdit trust =
            prepare_codex_trust(path, before, doc, hook_command(session_report_script_path(agent_config_dir(kind))));
        write_with_trust(path, doc, std::move(trust));
      } else {
        drop_hook_entries(kind, doc);
        write_document(path, doc);
      }
    }
  }
  remove_session_report_script(agent_config_dir(kind));
}

}  // namespace torvel::coding_agents
