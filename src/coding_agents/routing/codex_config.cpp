#include "coding_agents/routing/codex_config.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace torvel::coding_agents {

TomlDocument read_codex_config(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return TomlDocument(std::string());
  if (S_ISLNK(st.st_mode)) throw base::Error("refusing to replace symlinked Codex config " + path.string());
  std::string text;
  try {
    text = base::read_file(path);
  } catch (const base::Error& e) {
    throw e.wrap("failed to read " + path.string());
  }
  if (!base::is_valid_utf8(text)) {
    throw base::Error("stream did not contain valid UTF-8").wrap("failed to read " + path.string());
  }
  if (base::is_blank(text)) return TomlDocument(std::string());
  try {
    return TomlDocument(std::move(text));
  } catch (const base::Error& e) {
    throw e.wrap(path.string() + " is not valid TOML");
  }
}

std::string write_codex_routing_state(const CodexRoutingState& s) {
  std::string out;
  base::JsonWriter w(out, base::JsonWriter::Style::kPretty);
  w.begin_object();
  write_connection_state(w, s);
  w.field("config_version", s.config_version);
  write_path_field(w, "config_path", s.config_path);
  w.field("original_config_present", s.original_config_present);
  w.field("original_model_providers_present", s.original_model_providers_present);
  w.key("original_model_provider");
  write_saved_item(w, s.original_model_provider);
  w.key("original_model");
  write_saved_item(w, s.original_model);
  w.key("original_provider");
  write_saved_item(w, s.original_provider);
  w.field("installed_model_provider", s.installed_model_provider);
  w.field("installed_model", s.installed_model);
  w.field("installed_provider", s.installed_provider);
  w.field("original_mcp_servers_present", s.original_mcp_servers_present);
  w.key("original_mcp_server");
  write_saved_item(w, s.original_mcp_server);
  w.key("installed_mcp_server");
  if (s.installed_mcp_server) {
    w.value(*s.installed_mcp_server);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::optional<CodexRoutingState> read_codex_routing_state(const std::filesystem::path& path) {
  auto state = read_routing_state_file<CodexRoutingState>(path, [](base::JsonView v) {
    base::ObjectReader r(v, "struct CodexRoutingState");
    CodexRoutingState s;
    static_cast<ConnectionState&>(s) = read_connection_state(r);
    s.config_version = r.req<std::uint32_t>("config_version");
    s.config_path = r.req<std::string>("config_path");
    s.original_config_present = r.req<bool>("original_config_present");
    s.original_model_providers_present = r.req<bool>("original_model_providers_present");
    s.original_model_provider = r.req<SavedItem>("original_model_provider");
    s.original_model = r.req<SavedItem>("original_model");
    s.original_provider = r.req<SavedItem>("original_provider");
    s.installed_model_provider = r.req<std::string>("installed_model_provider");
    s.installed_model = r.req<std::string>("installed_model");
    s.installed_provider = r.req<std::string>("installed_provider");
    s.original_mcp_servers_present = r.or_default<bool>("original_mcp_servers_present", false);
    s.original_mcp_server = r.opt<SavedItem>("original_mcp_server").value_or(SavedItem{});
    s.installed_mcp_server = r.opt<std::string>("installed_mcp_server");
    return s;
  });
  if (state && state->config_version != 1) {
    throw base::Error("unsupported Codex routing state in " + path.string());
  }
  return state;
}

}  // namespace torvel::coding_agents
