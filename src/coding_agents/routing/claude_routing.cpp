/*
 * Routes Claude Code through a server by editing two values in its settings, the key helper
 * command and the base URL, and registers an MCP server named `torvel` through the `claude`
 * command. Connecting saves the earlier values in a state file before it changes the settings;
 * undoing reads that state and restores a value only while the connected one is still there. A
 * refused MCP registration becomes a note and routing goes on, while a failure in the final
 * settings step rolls the earlier steps back and throws. The settings lock is taken after the
 * `claude` runs, not held across them.
 */
#include "coding_agents/routing/claude_routing.hpp"

#include "base/json.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/integration/detection.hpp"
#include "coding_agents/routing/restore.hpp"

namespace torvel::coding_agents {
namespace {

constexpr std::chrono::seconds kServerLimit{10};

std::string changed_note(std::string_view key) {
  return "Claude Code's setting '" + std::string(key) + "' changed since it was connected, so it was left as it is.";
}

// An existing settings file keeps its mode, and one the user made read-only is refused.
void write_settings(const std::filesystem::path& path, const base::Json& settings) {
  write_token_routing_file(path, base::to_pretty_json(settings) + "\n");
}

// A non-zero exit is not an error here, so callers check the status. `what` names the command in
// errors without its arguments, which can hold a bearer token.
base::RunResult run_claude(const std::filesystem::path& executable, std::vector<std::string> args,
                           const char* what) {
  base::Command command = agent_path_env(executable);
  command.args = std::move(args);
  try {
    return base::run_process(command);
  } catch (const base::Error& e) {
    base::Error cause = e.os_error() != 0 ? base::Error::os(e.os_error()) : e;
    throw cause.wrap(std::string("failed to run `") + what + "`");
  }
}

// Whether Claude Code's `torvel` is the user's saved server; false when that cannot be read.
bool holds_user_mcp_server(const SavedValue& saved) {
  if (!saved.present) return false;
  try {
    const SavedValue now = read_claude_user_mcp_server(claude_user_config_path());
    return now.present && now.value == saved.value;
  } catch (const base::Error&) {
    // Unreadable counts as not the user's, so undo goes on to try the removal.
    return false;
  }
}

constexpr std::string_view kClaudeGone = "Claude Code is not on this computer any more";

// The user's own server `torvel` back in Claude Code; a note when it cannot be. True when it is
// there again (also when it never went).
bool put_back_user_mcp_server(const std::optional<std::filesystem::path>& executable, const SavedValue& saved,
                              Notes& notes) {
  if (!saved.present) return true;
  try {
    const SavedValue now = read_claude_user_mcp_server(claude_user_config_path());
    // Comes before the executable check, so a server already back counts as success even when
    // Claude Code is gone.
    if (now.present && now.value == saved.value) return true;
    if (!executable) throw base::Error(std::string(kClaudeGone));
    // Also met when our own server is still registered, so its removal has to come before this
    // call.
    if (now.present) throw base::Error("another server of that name is registered now");
    const base::RunResult run =
        run_claude(*executable, {"mcp", "add-json", "--scope", "user", "torvel", base::to_compact_json(saved.value)},
                   "claude mcp add-json");
    if (!run.status.success()) throw base::Error("claude mcp add-json failed: " + command_output_text(run));
    return true;
  } catch (const base::Error& e) {
    notes.push_back("Couldn't put back your own MCP server 'torvel' in Claude Code: " + error_first_line(e));
    return false;
  }
}

}  // namespace

void claude_mcp_add(const std::filesystem::path& executable, const McpAccess& access) {
  const base::Json server{{"headers", {{"Authorization", "Bearer " + access.token}}},
                          {"type", "http"},
                          {"url", access.gateway_url}};
  const base::RunResult run = run_claude(
      executable, {"mcp", "add-json", "--scope", "user", "torvel", base::to_compact_json(server)}, "claude mcp add-json");
  if (!run.status.success()) throw base::Error("claude mcp add-json failed: " + command_output_text(run));
}

void connect_claude_routing(const RoutingConnection& connection, const std::filesystem::path& claude_executable,
                            Notes& notes) {
  const std::filesystem::path settings_path = claude_settings_path();
  ClaudeRoutingState state;
  static_cast<ConnectionState&>(state) = connection.state;
  state.settings_path = settings_path;
  // Kept in the state as well as in the settings: undo and the change check recognise our helper
  // by this exact string.
  state.helper_command = token_command_line(connection.state.executable.value(), AgentKind::Claude);
  {
    // Settings that cannot take routing are refused before Claude Code is touched.
    base::Json settings = read_claude_settings(settings_path);
    (void)apply_claude_routing(settings, state.helper_command, connection.entry.url);
  }

  const ControlPlaneClient client = control_plane_client(connection.entry, kServerLimit);
  const auto state_path = routing_state_path(AgentKind::Claude, RoutingLocation::Desktop);
  bool state_written = false;
  if (const auto access = fetch_mcp_token(connection.entry, connection.state.agent_id, notes)) {
    try {
      // A server of the user's own under our name is in the state before ours replaces it.
      state.original_mcp_server = read_claude_user_mcp_server(claude_user_config_path());
      if (state.original_mcp_server.present) {
        // The removal below takes the user's server out of Claude Code, so its copy goes to disk
        // first; `state_written` makes a later failure delete the file.
        write_json_refusing_symlink(state_path, write_claude_routing_state(state));
        state_written = true;
      }
      claude_mcp_remove(claude_executable);
      claude_mcp_add(claude_executable, *access);
      // Set only once the add has succeeded; rollback and undo remove the registration and revoke
      // its credential only when this is true.
      state.mcp_installed = true;
    } catch (const base::Error& refused) {
      revoke_mcp_credential(client, connection.state.agent_id, notes);
      notes.push_back("MCP tools aren't connected: Claude Code refused the Torvel server (" + error_first_line(refused) +
                      "). LLM routing is.");
      // Once the user's server is back, its copy is cleared and undo has nothing to restore.
      // Otherwise the copy stays in the state and undo tries again.
      if (put_back_user_mcp_server(claude_executable, state.original_mcp_server, notes)) state.original_mcp_server = {};
    }
  }

  // Taking the MCP registration back; its problems never hide the error being thrown.
  auto take_back_mcp = [&] {
    Notes dropped;
    if (state.mcp_installed) {
      try {
        claude_mcp_remove(claude_executable);
      } catch (const base::Error&) {
      }
      revoke_mcp_credential(client, connection.state.agent_id, dropped);
    }
    // Runs after the removal, because `put_back_user_mcp_server` refuses while a different
    // `torvel` is registered.
    put_back_user_mcp_server(claude_executable, state.original_mcp_server, dropped);
  };
  try {
    // `claude mcp` may have run for a while, and others may have changed settings.json
    // meanwhile: routing goes into what it holds now.
    const AgentFilesLock lock({settings_path});
    base::Json settings = read_claude_settings(settings_path);
    const ClaudeSaved saved = apply_claude_routing(settings, state.helper_command, connection.entry.url);
    state.original_env_present = saved.env_present;
    state.original_helper = saved.helper;
    state.original_base_url = saved.base_url;
    // State goes before settings: if the process dies between the two writes, the originals are
    // already on disk, and if the settings write fails, the state file is deleted below.
    write_json_refusing_symlink(state_path, write_claude_routing_state(state));
    state_written = true;
    write_settings(settings_path, settings);
  } catch (const base::Error&) {
    // Covers the early write too. A failed delete is swallowed so that `throw` passes on the first
    // error.
    if (state_written) {
      try {
        remove_routing_file(state_path);
      } catch (const base::Error&) {
      }
    }
    take_back_mcp();
    throw;
  }
}

// MCP failures caught here become notes and the settings are still restored; failing to read or
// write the settings throws to the caller.
void undo_claude_routing(const ClaudeRoutingState& state, Notes& notes) {
  // A saved server can be present without `mcp_installed`: connecting failed to register ours and
  // could not put the user's back.
  if (state.mcp_installed || state.original_mcp_server.present) {
    const auto executable = find_agent_executable(agent_executable_name(AgentKind::Claude));
    if (state.mcp_installed) {
      try {
        if (!executable) throw base::Error(std::string(kClaudeGone));
        // An undo run again after a failure may find the user's own server back already.
        if (!holds_user_mcp_server(state.original_mcp_server)) claude_mcp_remove(*executable);
      } catch (const base::Error& e) {
        notes.push_back("Couldn't remove the Torvel MCP server from Claude Code: " + error_first_line(e));
      }
    }
    put_back_user_mcp_server(executable, state.original_mcp_server, notes);
    if (state.mcp_installed) revoke_routing_mcp_credential(state, notes);
  }

  const AgentFilesLock lock({state.settings_path});
  base::Json settings = read_claude_settings(state.settings_path);
  auto helper = settings.find("apiKeyHelper");
  if (helper != settings.end() && helper->is_string() && *helper == state.helper_command) {
    if (state.original_helper.present)
      *helper = state.original_helper.value;
    else
      settings.erase(helper);
  } else {
    notes.push_back(changed_note("apiKeyHelper"));
  }

  auto env = settings.find("env");
  // Stays null unless `env` is an object holding the URL as a string, so the branch that restores
  // it can use `env` as an object.
  const base::Json* base_url = nullptr;
  if (env != settings.end() && env->is_object()) {
    auto it = env->find("ANTHROPIC_BASE_URL");
    if (it != env->end() && it->is_string()) base_url = &*it;
  }
  if (base_url != nullptr && urls_match(base_url->get_ref<const std::string&>(), state.cluster_url)) {
    if (state.original_base_url.present)
      (*env)["ANTHROPIC_BASE_URL"] = state.original_base_url.value;
    else
      env->erase("ANTHROPIC_BASE_URL");
    // An `env` that connecting created goes once it is empty; a user's own `"env": {}` stays, and
    // so does one that holds other variables.
    if (env->empty() && !state.original_env_present) settings.erase(env);
  } else {
    notes.push_back(changed_note("env.ANTHROPIC_BASE_URL"));
  }
  write_settings(state.settings_path, settings);
}

// Makes the same two comparisons as undo, so for readable settings true means undo would leave at
// least one value as it is. Settings that can't be read count as changed.
bool claude_routing_changed(const ClaudeRoutingState& state) {
  base::Json settings;
  try {
    settings = read_claude_settings(state.settings_path);
  } catch (const base::Error&) {
    return true;
  }
  auto helper = settings.find("apiKeyHelper");
  if (helper == settings.end() || !helper->is_string() || *helper != state.helper_command) return true;
  auto env = settings.find("env");
  if (env == settings.end() || !env->is_object()) return true;
  auto url = env->find("ANTHROPIC_BASE_URL");
  return url == env->end() || !url->is_string() || !urls_match(url->get_ref<const std::string&>(), state.cluster_url);
}

}  // namespace torvel::coding_agents
