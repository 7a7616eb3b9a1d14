/*
 * Reads and edits the JSON through which Claude Code is routed, and turns the routing state record
 * into text and back. Settings pass from read_claude_settings, which yields an object or throws,
 * to apply_claude_routing, which changes that object in memory and returns the values it
 * displaced. The caller has to save both the edited settings and the record, since nothing here
 * writes a file. The user's MCP entry is read straight from the configuration file, while its
 * removal goes through the claude program.
 */
#include "coding_agents/routing/claude_settings.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/routing/server_calls.hpp"

namespace torvel::coding_agents {
namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// A member that is there but null still counts as present, so an undo can tell a null value from a
// missing key.
SavedValue saved_member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  return SavedValue{true, *it};
}

}  // namespace

std::filesystem::path claude_settings_path() { return claude_home_dir() / "settings.json"; }

base::Json read_claude_settings(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and the symlink check below could
  // never match.
  if (::lstat(path.c_str(), &st) != 0) return base::Json::object();
  if (S_ISLNK(st.st_mode)) throw base::Error("refusing to replace symlinked settings file " + path.string());
  // Its error names the action and the path already.
  const std::string text = base::read_file(path);
  // Blank text is no valid JSON, so it has to be caught before the parser sees it.
  if (base::is_blank(text)) return base::Json::object();
  base::Json value = base::parse_json(text, base::JsonNumbers::kKeepText);
  if (!value.is_object()) throw base::Error(path.string() + " must contain a JSON object");
  return value;
}

ClaudeSaved apply_claude_routing(base::Json& settings, std::string_view helper_command, std::string_view server_url) {
  ClaudeSaved saved;
  auto env = settings.find("env");
  saved.env_present = env != settings.end();
  if (saved.env_present && !env->is_object()) throw base::Error("Claude Code's setting 'env' must be a JSON object");
  // Both values must be saved before the assignments below, or the record would hold routing's own
  // values as the user's.
  saved.helper = saved_member(settings, "apiKeyHelper");
  if (saved.env_present) saved.base_url = saved_member(*env, "ANTHROPIC_BASE_URL");
  // Adding a member can invalidate iterators, depending on the object's container, so `env` is not
  // used from here on and is looked up by name again.
  settings["apiKeyHelper"] = std::string(helper_command);
  if (!saved.env_present) settings["env"] = base::Json::object();
  settings["env"]["ANTHROPIC_BASE_URL"] = std::string(without_trailing_slashes(server_url));
  return saved;
}

std::filesystem::path claude_user_config_path() {
  if (auto dir = agents::agent_env_path("CLAUDE_CONFIG_DIR")) return *dir / ".claude.json";
  return home_dir_or_dot() / ".claude.json";
}

// Unreadable or unparsable text throws, but valid JSON of another shape, such as an mcpServers
// that is no object, counts as having no entry.
SavedValue read_claude_user_mcp_server(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = base::read_file_if_exists(path);
  } catch (const base::Error& e) {
    throw e.wrap("failed to read " + path.string());
  }
  if (!text || base::is_blank(*text)) return {};
  base::Json config;
  try {
    config = base::parse_json(*text, base::JsonNumbers::kKeepText);
  } catch (const base::Error& e) {
    throw e.wrap(path.string() + " is not valid JSON");
  }
  if (!config.is_object()) return {};
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !servers->is_object()) return {};
  return saved_member(*servers, "torvel");
}

bool urls_match(std::string_view a, std::string_view b) { return without_trailing_slashes(a) == without_trailing_slashes(b); }

std::string write_claude_routing_state(const ClaudeRoutingState& state) {
  std::string out;
  base::JsonWriter w(out, base::JsonWriter::Style::kPretty);
  w.begin_object();
  write_connection_state(w, state);
  write_path_field(w, "settings_path", state.settings_path);
  w.field("helper_command", state.helper_command);
  w.field("original_env_present", state.original_env_present);
  w.key("original_helper");
  write_saved_value(w, state.original_helper);
  w.key("original_base_url");
  write_saved_value(w, state.original_base_url);
  w.field("mcp_installed", state.mcp_installed);
  if (state.original_mcp_server.present) {
    w.key("original_mcp_server");
    write_saved_value(w, state.original_mcp_server);
  }
  w.end_object();
  return out;
}

std::optional<ClaudeRoutingState> read_claude_routing_state(const std::filesystem::path& path) {
  return read_routing_state_file<ClaudeRoutingState>(path, [](base::JsonView v) {
    base::ObjectReader r(v, "struct ClaudeRoutingState");
    ClaudeRoutingState s;
    static_cast<ConnectionState&>(s) = read_connection_state(r);
    s.settings_path = r.req<std::string>("settings_path");
    s.helper_command = r.req<std::string>("helper_command");
    s.original_env_present = r.req<bool>("original_env_present");
    s.original_helper = r.req<SavedValue>("original_helper");
    s.original_base_url = r.req<SavedValue>("original_base_url");
    // A record without this key or the next still loads; the writer itself leaves out
    // original_mcp_server when nothing was replaced.
    s.mcp_installed = r.or_default<bool>("mcp_installed", false);
    s.original_mcp_server = r.opt<SavedValue>("original_mcp_server").value_or(SavedValue{});
    return s;
  });
}

void claude_mcp_remove(const std::filesystem::path& executable) {
  base::Command command = agent_path_env(executable);
  command.args = {"mcp", "remove", "--scope", "user", "torvel"};
  base::RunResult run;
  try {
    run = base::run_process(command);
  } catch (const base::Error& e) {
    // An error with an OS error number is rebuilt from that number alone, so the message gives the
    // system's reason without the first error's own context.
    base::Error cause = e.os_error() != 0 ? base::Error::os(e.os_error()) : e;
    throw cause.wrap("failed to run `claude mcp remove`");
  }
  if (run.status.success()) return;
  constexpr std::string_view kNone = "No MCP server named";
  // The exit status alone can't tell a missing server from a real failure, so both output streams
  // are searched for the phrase.
  if (base::utf8_lossy(run.stdout_text).find(kNone) != std::string::npos ||
      base::utf8_lossy(run.stderr_text).find(kNone) != std::string::npos) {
    return;
  }
  throw base::Error("claude mcp remove failed: " + command_output_text(run));
}

}  // namespace torvel::coding_agents
