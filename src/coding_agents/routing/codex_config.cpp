/*
 * Moves Codex's settings between config.toml, snapshots of single items and the JSON state record.
 * apply_codex_routing snapshots each item it is about to replace, writes routing's items, then
 * snapshots what it wrote. A later undo compares the current snapshots with the installed ones and
 * splices the originals back with put_codex_snapshot. Edits happen in memory on the TomlDocument,
 * and the caller writes the file.
 */
#include "coding_agents/routing/codex_config.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/routing/server_calls.hpp"

namespace torvel::coding_agents {

TomlDocument read_codex_config(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a link as a link, which the check below depends on.
  if (::lstat(path.c_str(), &st) != 0) return TomlDocument(std::string());
  if (S_ISLNK(st.st_mode)) throw base::Error("refusing to replace symlinked Codex config " + path.string());
  // Its error names the action and the path already.
  const std::string text = base::read_file(path);
  // Checked ahead of the parser, so that bad bytes are reported as a failed read and not as a TOML
  // mistake.
  if (!base::is_valid_utf8(text)) {
    throw base::Error("stream did not contain valid UTF-8").wrap("failed to read " + path.string());
  }
  if (base::is_blank(text)) {
    // Kept as it is when TOML takes it, so a connect and its undo give the same bytes back.
    try {
      return TomlDocument(std::move(text));
    } catch (const base::Error&) {
      // Blank text that the parser refuses holds no setting that could be lost, so an empty
      // document stands in for it.
      return TomlDocument(std::string());
    }
  }
  return parse_codex_config(path, std::move(text));
}

TomlDocument parse_codex_config(const std::filesystem::path& path, std::string text) {
  try {
    return TomlDocument(std::move(text));
  } catch (const TomlLayoutError& e) {
    // Handlers are tried in order, so the narrower layout error has to come before the general
    // one.
    throw e.wrap("Torvel can't edit " + path.string() + " in place");
  } catch (const base::Error& e) {
    throw e.wrap(path.string() + " is not valid TOML");
  }
}

namespace {

constexpr std::string_view kSaved = "saved";
// The first element of each path names the parent table, which the code below also looks up on its
// own.
const TomlPath kProvider = {"model_providers", "torvel"};
const TomlPath kMcpServer = {"mcp_servers", "torvel"};

// Inline tables count here because items can be read from them; apply_codex_routing is stricter
// about what it writes into.
bool is_table(TomlDocument::Kind kind) {
  return kind == TomlDocument::Kind::kTable || kind == TomlDocument::Kind::kInlineTable;
}

std::string provider_snapshot_text(const CodexRoutingValues& v) {
  // TOML is UTF-8 text, so a path with other bytes can't be expressed in it and is refused before
  // anything is built.
  if (!base::is_valid_utf8(v.executable.native())) throw base::Error("path contains invalid UTF-8 characters");
  std::string args;
  for (const auto& a : token_command_args(AgentKind::Codex)) {
    // The separator goes in front of each argument but the first, so the array has no leading or
    // trailing comma.
    args += (args.empty() ? "" : ", ") + toml_string(a);
  }
  return "[saved]\n"
         "name = " + toml_string("Torvel LLM Router (managed by the Torvel desktop app)") + "\n"
         "base_url = " + toml_string(v.server_url + "/v1") + "\n"
         "wire_api = \"responses\"\n"
         "supports_websockets = false\n"
         "supports_standalone_web_search = false\n"
         "\n"
         "[saved.auth]\n"
         "command = " + toml_string(v.executable.native()) + "\n"
         "args = [" + args + "]\n"
         "timeout_ms = 10000\n"
         "refresh_interval_ms = 300000\n";
}

}  // namespace

std::optional<std::string> codex_item_snapshot(const TomlDocument& document, const TomlPath& path) {
  return document.item_text(path, kSaved);
}

TomlDocument parse_codex_snapshot(std::string_view text) {
  std::optional<TomlDocument> doc;
  try {
    doc.emplace(std::string(text));
  } catch (const base::Error& e) {
    throw e.wrap("invalid saved Codex TOML item");
  }
  // Text can be valid TOML and still lack the `saved` key, which would leave nothing to put back.
  if (doc->kind_at({std::string(kSaved)}) == TomlDocument::Kind::kMissing) {
    throw base::Error("saved Codex TOML item is missing");
  }
  return std::move(*doc);
}

void put_codex_snapshot(TomlDocument& document, const TomlPath& path, std::string_view snapshot,
                        const std::vector<TomlPlace>& places) {
  // Parsed before the document is touched, so a damaged snapshot throws with the document
  // unchanged.
  const TomlDocument item = parse_codex_snapshot(snapshot);
  document.put_item(path, item.text(), kSaved, places);
}

std::optional<std::string> codex_top_level_snapshot(const TomlDocument& document, std::string_view key) {
  return codex_item_snapshot(document, {std::string(key)});
}

std::optional<std::string> codex_provider_snapshot(const TomlDocument& document) {
  // A parent that is missing or holds a plain value gives no snapshot, which callers treat as the
  // item being absent.
  if (!is_table(document.kind_at({kProvider[0]}))) return std::nullopt;
  return codex_item_snapshot(document, kProvider);
}

std::optional<std::string> codex_mcp_server_snapshot(const TomlDocument& document) {
  if (!is_table(document.kind_at({kMcpServer[0]}))) return std::nullopt;
  return codex_item_snapshot(document, kMcpServer);
}

// Leaves the places empty; the overload below fills them for items that can be spread over dotted
// keys.
SavedItem saved_item(const std::optional<std::string>& snapshot) {
  return snapshot ? SavedItem{true, *snapshot, {}} : SavedItem{};
}

SavedItem saved_item(const TomlDocument& document, const TomlPath& path, const std::optional<std::string>& snapshot) {
  SavedItem saved = saved_item(snapshot);
  if (saved.present) saved.places = document.item_places(path);
  return saved;
}

// Runs in a fixed order: check the parents, record the originals, write, then record what was
// written. The two type errors come before the first edit, so they leave the document as it was.
bool apply_codex_routing(TomlDocument& doc, const CodexRoutingValues& v, CodexRoutingState& state) {
  using Kind = TomlDocument::Kind;
  // Both kinds are taken before any edit, since the writes below create missing parents and would
  // hide that they were missing.
  const Kind providers = doc.kind_at({kProvider[0]});
  const Kind servers = doc.kind_at({kMcpServer[0]});
  if (providers != Kind::kMissing && providers != Kind::kTable) {
    throw base::Error("Codex's setting 'model_providers' must be a table");
  }
  // An inline mcp_servers matters only when there is a server to write; without an MCP URL it is
  // left alone.
  if (v.mcp_url && servers == Kind::kInlineTable) throw base::Error("Codex's setting 'mcp_servers' must be a table");
  // Any other kind of mcp_servers, such as a number, skips only the MCP server; the model settings
  // are still written and the caller learns of it from the return value.
  const bool write_mcp = v.mcp_url && (servers == Kind::kMissing || servers == Kind::kTable);

  // These flags let an undo remove a parent table that routing created while keeping an empty one
  // the user already had.
  state.original_model_providers_present = providers != Kind::kMissing;
  state.original_mcp_servers_present = servers != Kind::kMissing;
  state.original_model_provider = saved_item(codex_top_level_snapshot(doc, "model_provider"));
  state.original_model = saved_item(codex_top_level_snapshot(doc, "model"));
  state.original_provider = saved_item(doc, kProvider, codex_provider_snapshot(doc));
  state.original_mcp_server = saved_item(doc, kMcpServer, codex_mcp_server_snapshot(doc));

  const std::string provider = provider_snapshot_text(v);
  try {
    doc.set({"model_provider"}, toml_string("torvel"));
    doc.set({"model"}, toml_string(v.model));
    // "[saved]" with nothing under it is an empty table, so the parent exists before the provider
    // is put into it.
    if (providers == Kind::kMissing) doc.put_item({kProvider[0]}, "[saved]\n", kSaved);
    doc.put_item(kProvider, provider, kSaved);
    if (write_mcp) doc.put_item(kMcpServer, "[saved]\nurl = " + toml_string(*v.mcp_url) + "\n", kSaved);
  } catch (const base::Error& e) {
    // Edits made before the error stay in the document, so after this error it must be dropped and
    // not written out.
    throw e.wrap("failed to edit " + state.config_path.string());
  }

  // Read back from the edited document instead of copied from the inputs, because an undo compares
  // these texts with snapshots taken the same way.
  state.installed_model_provider = codex_top_level_snapshot(doc, "model_provider").value_or("");
  state.installed_model = codex_top_level_snapshot(doc, "model").value_or("");
  state.installed_provider = codex_provider_snapshot(doc).value_or("");
  // Stays empty when nothing was written, even if the user has a server of that name, so an undo
  // won't take that one for routing's.
  state.installed_mcp_server = write_mcp ? codex_mcp_server_snapshot(doc) : std::nullopt;
  return write_mcp;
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
  // The key is written in either case, with null for no installed server.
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
    // The three MCP keys may be missing from a record; it then reads as one without an MCP server,
    // which an undo leaves alone.
    s.original_mcp_servers_present = r.or_default<bool>("original_mcp_servers_present", false);
    s.original_mcp_server = r.opt<SavedItem>("original_mcp_server").value_or(SavedItem{});
    s.installed_mcp_server = r.opt<std::string>("installed_mcp_server");
    return s;
  });
  // Checked once the whole record is read, so a missing required key is reported first. An absent
  // record passes through as nothing.
  if (state && state->config_version != 1) {
    throw base::Error("unsupported Codex routing state in " + path.string());
  }
  return state;
}

}  // namespace torvel::coding_agents
