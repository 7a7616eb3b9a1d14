/*
 * Connects Codex by editing config.toml, and takes that edit out again. A connect probes the
 * router, fetches the MCP credential, writes the state record and then the config under a file
 * lock, and lets Codex itself check the result with the lock released. Each failure takes back
 * what was done before it. undo_codex_items serves both the later undo and the take-back after a
 * rejection, and leaves alone any item that no longer matches its installed snapshot. Requests to
 * the server are made while the config lock is not held.
 */
#include "coding_agents/routing/codex_routing.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/discovery.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/routing/restore.hpp"
#include "platform/app_location.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;

const TomlPath kProvidersKey = {"model_providers"};
const TomlPath kProvider = {"model_providers", "torvel"};
const TomlPath kServersKey = {"mcp_servers"};
const TomlPath kMcpServer = {"mcp_servers", "torvel"};

std::string changed_note(std::string_view setting) {
  return "Codex's setting '" + std::string(setting) + "' changed since it was connected, so it was left as it is.";
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The whole file, or nothing when it cannot be read for any reason.
std::optional<std::string> previous_content(const fs::path& path) {
  try {
    // Whatever isn't reported as a plain file counts as nothing held.
    if (base::entry_kind(path) != base::EntryKind::kFile) return std::nullopt;
    return base::read_file(path);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// Back to what it held, or removed when it held nothing.
void put_back(const fs::path& path, const std::optional<std::string>& previous) {
  // An empty file is not the same as none: a held "" is written back as an empty file, and only
  // nullopt removes it.
  if (previous) {
    write_routing_file(path, *previous);
  } else {
    remove_routing_file(path);
  }
}

// Puts a routed table back when it still holds what routing wrote; its parent goes too when
// routing created it and nothing else is left in it.
void undo_table(TomlDocument& doc, const TomlPath& key, const std::optional<std::string>& current,
                const std::string& installed, const SavedItem& original, bool parent_was_present, Notes& notes) {
  // A table that is gone counts as changed too, so an undo doesn't bring back an original after
  // the user deleted the entry.
  if (!current || *current != installed) {
    notes.push_back(changed_note(key[0] + "." + key[1]));
    return;
  }
  if (doc.kind_at({key[0]}) != TomlDocument::Kind::kTable) return;
  if (original.present) {
    put_codex_snapshot(doc, key, original.snapshot, original.places);
  } else {
    doc.remove(key);
  }
  // Both conditions are needed. If routing created model_providers and the user later added
  // another provider, the table still has a key and stays; an empty table the user had before
  // stays as well.
  if (doc.keys_of({key[0]}).empty() && !parent_was_present) doc.remove({key[0]});
}

// The reason Codex gives for refusing the file: error.message of its JSON answer, else its
// trimmed standard error.
std::string rejection_reason(const base::RunResult& run) {
  // Steps into "error" and then "message", so {"error":{"message":"bad key"}} gives "bad key".
  // Text that doesn't parse or has another shape gives nothing, and the search goes on.
  const auto from_json = [](std::string_view text) -> std::optional<std::string> {
    try {
      const base::Json j = base::Json::parse(text);
      const base::Json* m = &j;
      for (const char* key : {"error", "message"}) {
        if (!m->is_object() || !m->contains(key)) return std::nullopt;
        m = &(*m)[key];
      }
      if (m->is_string()) return m->get<std::string>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  const std::string out = base::utf8_lossy(run.stdout_text);
  // The whole output is tried first because one JSON answer may span several lines; the loop then
  // tries each line, for an answer that stands among other output.
  if (auto m = from_json(base::trim(out))) return *m;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    if (auto m = from_json(base::trim(std::string_view(out).substr(at, nl - at)))) return *m;
    // On a last line without a line feed nl is the size of the text, so this steps past the end
    // and stops the loop.
    at = nl + 1;
  }
  return std::string(base::trim(base::utf8_lossy(run.stderr_text)));
}

// Codex reads the written file as it would at start; a rejection is an error.
void validate_codex_config(const fs::path& codex, const fs::path& config_path) {
  base::Command command = agent_path_env(codex);
  command.args = {"--strict-config", "app-server", "--print-startup-config"};
  // A bare file name has no parent path, and an empty CODEX_HOME would not name its folder.
  const fs::path dir = config_path.has_parent_path() ? config_path.parent_path() : fs::path(".");
  // Points Codex at the folder of the file just written, so that this is the file it checks.
  command.set_env("CODEX_HOME", dir.native());
  base::RunResult run;
  try {
    run = base::run_process(command);
  } catch (const base::Error& e) {
    base::Error cause = e.os_error() != 0 ? base::Error::os(e.os_error()) : e;
    throw cause.wrap("failed to validate the Codex configuration");
  }
  if (!run.status.success()) throw base::Error("Codex rejected the generated configuration: " + rejection_reason(run));
}

void write_undone_config(const CodexRoutingState& state, const TomlDocument& doc) {
  // Blank text removes the file only when there was none before the connect. If the user has added
  // settings since, the text isn't blank and the file stays.
  if (state.original_config_present || !base::is_blank(doc.text())) {
    write_routing_file(state.config_path, doc.text());
  } else {
    remove_routing_file(state.config_path);
  }
}

// Takes routing out of config.toml after Codex refused it: the bytes it held before when nobody
// changed it since, else routing's items out of what it holds now.
void take_back_routing(const CodexRoutingState& state, const std::optional<std::string>& previous,
                       const std::string& written) {
  // The connect let go of its lock while Codex was checking, so the file may have changed and has
  // to be locked and read again.
  const AgentFilesLock lock({state.config_path});
  // Unchanged bytes allow an exact restore. Putting the old bytes back over a file edited
  // meanwhile would lose that edit, hence the item by item way below.
  if (previous_content(state.config_path) == written) return put_back(state.config_path, previous);
  TomlDocument doc = read_codex_config(state.config_path);
  // The notes are dropped because the connect fails with its own error, and the callback does
  // nothing because the connect's outer handler gives the MCP credential back.
  Notes ignored;
  undo_codex_items(doc, state, ignored, [] {});
  write_undone_config(state, doc);
}

}  // namespace

void connect_codex_routing(const RoutingConnection& connection, const fs::path& codex_executable, Notes& notes) {
  // Provider and model are checked before any request or write, so a config lacking either fails
  // with nothing to take back.
  const auto provider = llm_config_provider(connection.llm_config);
  if (!provider) throw base::Error("the LLM config is missing a provider");
  const auto model = llm_config_model(connection.llm_config);
  if (!model) {
    throw base::Error(
        "the LLM config names no model, and Codex needs one: set a model on it on the LLM router page");
  }

  // The router is asked once with a routing credential before Codex is pointed at it.
  {
    const ControlPlaneClient client = control_plane_client(connection.entry, kRouterProbeLimit);
    ProbeOutcome outcome;
    try {
      const RoutingCredential credential = fetch_llm_token(client, connection.state.agent_id);
      outcome = probe_llm_router(client, credential.token, *model);
    } catch (const base::Error& e) {
      // A failed token request or probe only leaves the router unchecked; a refusal is the one
      // outcome that stops the connect.
      outcome = {ProbeResult::Unchecked, error_first_line(e)};
    }
    if (outcome.result == ProbeResult::Refused) {
      throw base::Error("Torvel can't route Codex with this LLM config: " + outcome.message + ". Choose another one.");
    }
    if (outcome.result == ProbeResult::Unchecked) {
      notes.push_back("LLM routing couldn't be checked before connecting (" + outcome.message +
                      "); it was connected anyway.");
    }
  }

  // From here on a credential may exist on the server, so the steps that can fail stand inside the
  // try, whose handler revokes it.
  const std::optional<McpAccess> mcp = fetch_mcp_token(connection.entry, connection.state.agent_id, notes);
  bool mcp_written = false;
  try {
    const fs::path config_path = agents::codex_home_dir() / "config.toml";
    // Held in an optional so it can be released before the scope ends; an exception releases it
    // during unwinding, ahead of the outer handler.
    std::optional<AgentFilesLock> lock;
    lock.emplace(std::vector<fs::path>{config_path});
    // Read under the same lock as the document below: the raw bytes serve an exact restore, the
    // parsed form serves the edit.
    const std::optional<std::string> previous_config = previous_content(config_path);
    TomlDocument doc = read_codex_config(config_path);

    CodexRoutingState state;
    static_cast<ConnectionState&>(state) = connection.state;
    state.config_path = config_path;
    state.original_config_present = previous_config.has_value();
    const CodexRoutingValues values{
        .server_url = without_trailing_slashes(connection.state.cluster_url),
        .executable = connection.state.executable ? *connection.state.executable
                                                  : platform::system_app_location().current_exe(),
        .model = *model,
        .mcp_url = mcp ? std::optional<std::string>(mcp->token_url) : std::nullopt};
    // Changes only the document in memory; an error here leaves both files untouched.
    mcp_written = apply_codex_routing(doc, values, state);

    const fs::path state_path = routing_state_path(AgentKind::Codex, RoutingLocation::Desktop);
    const std::optional<std::string> previous_state = previous_content(state_path);
    // The record goes first, so config.toml doesn't hold routing's items without a record of how
    // to undo them. If this write throws, the config hasn't been touched.
    write_json_refusing_symlink(state_path, write_codex_routing_state(state));
    try {
      write_token_routing_file(config_path, doc.text());
    } catch (const base::Error& e) {
      // Each restore has its own try, so a failure in one neither skips the other nor hides the
      // write error thrown below.
      try {
        put_back(state_path, previous_state);
      } catch (const base::Error&) {
      }
      try {
        put_back(config_path, previous_config);
      } catch (const base::Error&) {
      }
      throw e.wrap("failed to write the Codex config");
    }

    // Codex reads the file unlocked: it may take a while.
    lock.reset();
    try {
      validate_codex_config(codex_executable, config_path);
    } catch (const base::Error& rejected) {
      // The config goes back before the record is removed. If that fails, the record stays and
      // still describes the items left in the file.
      try {
        take_back_routing(state, previous_config, doc.text());
      } catch (const base::Error& e) {
        throw rejected.wrap("and putting it back failed: " + e.wrap("restoring config.toml").format_chain());
      }
      try {
        remove_routing_file(state_path);
      } catch (const base::Error& e) {
        throw rejected.wrap("and putting it back failed: " + e.wrap("removing the state").format_chain());
      }
      // The inner handlers have ended by now, so this rethrows Codex's rejection itself.
      throw;
    }
  } catch (const base::Error&) {
    if (mcp) {
      revoke_mcp_credential(control_plane_client(connection.entry, std::chrono::seconds(10)),
                            connection.state.agent_id, notes);
    }
    throw;
  }
  // The credential was granted but has no use when the server entry couldn't be written, for
  // example with mcp_servers = 3. The connect still succeeds, with a note.
  if (mcp && !mcp_written) {
    revoke_mcp_credential(control_plane_client(connection.entry, std::chrono::seconds(10)), connection.state.agent_id,
                          notes);
    notes.push_back("MCP tools aren't connected: Codex's 'mcp_servers' setting is not a table. LLM routing is.");
  }
}

void undo_codex_items(TomlDocument& doc, const CodexRoutingState& state, Notes& notes,
                      const std::function<void()>& give_back_mcp) {
  // The callback runs even when undo_table left a changed table in place, since the credential
  // belongs to the connection and not to the table's present content.
  if (state.installed_mcp_server) {
    undo_table(doc, kMcpServer, codex_mcp_server_snapshot(doc), *state.installed_mcp_server,
               state.original_mcp_server, state.original_mcp_servers_present, notes);
    give_back_mcp();
  }

  // Pairs each key with pointers to its installed text and its original, which stay valid because
  // `state` outlives the loop.
  const std::pair<const char*, std::pair<const std::string*, const SavedItem*>> top_level[] = {
      {"model_provider", {&state.installed_model_provider, &state.original_model_provider}},
      {"model", {&state.installed_model, &state.original_model}},
  };
  for (const auto& [key, values] : top_level) {
    const auto& [installed, original] = values;
    const auto current = codex_top_level_snapshot(doc, key);
    // Each key is judged by itself. If the user picked another model after the connect, `model`
    // stays with a note while `model_provider` still goes back.
    if (!current || *current != *installed) {
      notes.push_back(changed_note(key));
      continue;
    }
    if (original->present) {
      put_codex_snapshot(doc, {key}, original->snapshot);
    } else {
      doc.remove({key});
    }
  }

  undo_table(doc, kProvider, codex_provider_snapshot(doc), state.installed_provider, state.original_provider,
             state.original_model_providers_present, notes);
}

void undo_codex_routing(const CodexRoutingState& state, Notes& notes) {
  // Only noted under the lock and acted on after it; if the edit or the write throws, the
  // credential isn't revoked.
  bool give_back_mcp = false;
  {
    const AgentFilesLock lock({state.config_path});
    TomlDocument doc = read_codex_config(state.config_path);
    try {
      undo_codex_items(doc, state, notes, [&] { give_back_mcp = true; });
    } catch (const base::Error& e) {
      throw e.wrap("failed to edit " + state.config_path.string());
    }
    write_undone_config(state, doc);
  }
  // The server is asked once config.toml is free again.
  if (give_back_mcp) revoke_routing_mcp_credential(state, notes);
}

bool codex_routing_changed(const CodexRoutingState& state) {
  std::optional<TomlDocument> doc;
  try {
    doc.emplace(read_codex_config(state.config_path));
  } catch (const base::Error&) {
    // An unreadable config is compared as an empty document, which has none of the keys and so
    // counts as changed.
    doc.emplace(std::string());
  }
  // One difference is enough. A missing item is an empty optional, which is unequal to any string,
  // even an empty one. The MCP server isn't compared, so a change to it alone doesn't count.
  return codex_top_level_snapshot(*doc, "model_provider") != state.installed_model_provider ||
         codex_top_level_snapshot(*doc, "model") != state.installed_model ||
         codex_provider_snapshot(*doc) != state.installed_provider;
}

}  // namespace torvel::coding_agents
