#pragma once
// The hook that makes each coding agent report its finished turns: a report script below the
// agent's configuration directory that runs `agents report`, and the agent-side entries that
// run it (Claude Code's settings.json, Codex's and Cursor's hooks.json, an OpenCode plugin).
// The application's own entries are recognised by the script's file name in their command.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "coding_agents/events/agent_kind.hpp"

namespace torvel::coding_agents {

inline constexpr std::string_view kReportScriptName = "torvel-session-report.sh";
inline constexpr std::string_view kOpenCodePluginName = "torvel-session-report.js";
// Carried by every script the application writes; a file without it is the user's.
inline constexpr std::string_view kScriptMarker = "Managed by the Torvel desktop app";
inline constexpr std::string_view kPluginMarker = "// Managed by torvel - do not edit.";
inline constexpr std::string_view kHookVersionMarker = "torvel-hook-version:";

// Claude Code's events that run the script.
const std::array<std::string_view, 2>& claude_hook_events();
// Cursor's events with the `matcher` of the application's entry, in order.
struct CursorHookEvent {
  std::string_view event;
  std::string_view matcher;
};
const std::array<CursorHookEvent, 6>& cursor_hook_events();

// Claude Code 4, Codex 2, OpenCode 7, Cursor 2.
std::uint32_t current_hook_version(AgentKind kind);

// 'text' with every ' written as '"'"'.
std::string shell_single_quote(std::string_view text);
// {dir}/hooks/torvel-session-report.sh
std::filesystem::path session_report_script_path(const std::filesystem::path& dir);
// "bash " + the quoted script path. Error "path contains invalid UTF-8 characters: {path}".
std::string hook_command(const std::filesystem::path& script);

// The agent's hook file: settings.json (Claude Code), hooks.json (Codex, Cursor) or the plugin
// (OpenCode).
std::filesystem::path agent_hook_file(AgentKind kind);
// {opencode config}/plugins/torvel-session-report.js
std::filesystem::path opencode_plugin_path();

// The script's text and the plugin's text.
std::string session_report_script_text(std::string_view agent_id, std::uint32_t version,
                                       const std::filesystem::path& state_dir, const std::filesystem::path& exe);
std::string opencode_plugin_text(const std::filesystem::path& script, std::uint32_t version);

// Writes the report script (mode 0755) and returns its path. A file there without the script's
// marker is never replaced: "refusing to replace {path}: Torvel didn't write it".
std::filesystem::path write_session_report_script(const std::filesystem::path& dir, std::string_view agent_id,
                                                  std::uint32_t version);
// The same for a script that runs `exe` in place of the running executable.
std::filesystem::path write_session_report_script(const std::filesystem::path& dir, std::string_view agent_id,
                                                  std::uint32_t version, const std::filesystem::path& exe);

// How a parse failure of an agent file is told.
enum class AgentJsonForm { kClaudeSettings, kHooksJson };
// The agent's JSON file: missing or blank reads as {}; "failed to read {path}"; a file that is
// not strict JSON, or that is not an object holding a `hooks` object of arrays, is
// "{path} is not valid JSON — fix or move it, then retry" ("; fix" for hooks.json).
base::Json read_agent_json(const std::filesystem::path& path, AgentJsonForm form);

// Replaces an agent's file atomically, keeping its mode; a symbolic link is followed and its
// target replaced; a file without its owner's write bit is refused ("failed to write {path}").
void write_agent_hook_file(const std::filesystem::path& path, std::string_view bytes);

// Pure document edits: the application's entries of `kind` replaced by the one for `command`,
// or taken out. The document must have passed read_agent_json.
void add_hook_entries(AgentKind kind, base::Json& doc, std::string_view command);
void drop_hook_entries(AgentKind kind, base::Json& doc);
// Whether a hook entry is the application's: its `command` is text naming the report script.
bool is_app_hook_entry(const base::Json& entry);

// Writes the application's entries into the agent's hook file (the plugin for OpenCode).
void install_agent_hook_entries(AgentKind kind, const std::filesystem::path& script);
// Removes the report script when it exists: "failed to remove {path}".
void remove_session_report_script(const std::filesystem::path& dir);
// Puts the script back as a failed install found it: `before` is its earlier content, or none
// when that install created it.
void restore_session_report_script(const std::filesystem::path& dir, const std::optional<std::string>& before);
// Takes the application's entries out of the agent's hook file, then removes the script.
void remove_agent_hooks(AgentKind kind);

}  // namespace torvel::coding_agents
