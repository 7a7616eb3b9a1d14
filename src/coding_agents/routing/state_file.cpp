/*
 * Turns routing records into JSON and back, and replaces or removes files for the agents' routing
 * code after checking that they may be touched. The writers emit values through a JsonWriter and
 * the readers take the same key names back through an ObjectReader, so a key changed on one side
 * has to change on the other. The functions that replace a file end in write_with_mode and differ
 * in the mode they hand it: a fixed 0600, or none, which means the mode the file already has.
 */
#include "coding_agents/routing/state_file.hpp"

#include <cerrno>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;

// Told not to create the parent directory, because write_with_mode creates it first with mode
// 0700.
base::AtomicWriter& routing_writer() {
  static base::AtomicWriter writer(base::AtomicWriteOptions{.default_name = "state", .create_parent = false});
  return writer;
}

// The link and read-only checks come before the directory is made, so a refused path creates
// nothing. An empty `mode` means the mode the file has now; for a file that does not exist yet it
// stays empty and the choice is the writer's.
void write_with_mode(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  if (base::is_link(path)) throw base::Error("refusing to replace symlinked file " + path.string());
  refuse_read_only_agent_file(path);
  const auto parent = base::parent_dir(path);
  if (!parent) throw base::Error(path.string() + " has no parent directory");
  base::make_directories(*parent, 0700);
  if (!mode) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // Only a regular file passes its mode on, and the mask strips the rest of the status: an 0640
    // file hands 0640 to the writer.
    if (!ec && st.type() == fs::file_type::regular) mode = static_cast<mode_t>(st.permissions() & fs::perms::mask);
  }
  try {
    routing_writer().write(path, bytes, mode);
  } catch (const base::Error& e) {
    throw base::file_error(base::FileAction::kWrite, path, e.os_error());
  }
}

}  // namespace

fs::path routing_state_path(AgentKind kind, RoutingLocation location) {
  if (location == RoutingLocation::Desktop) {
    return coding_agents_state_dir() / "routing" / (std::string(agent_id(kind)) + ".json");
  }
  const fs::path dir = home_dir_or_dot() / ".torvel" / "integrations";
  switch (kind) {
    case AgentKind::Claude:
      return dir / "claude.json";
    case AgentKind::Codex:
      return dir / "codex-router.json";
    case AgentKind::OpenCode:
      return dir / "opencode-router.json";
    case AgentKind::Cursor:
      return dir / "cursor.json";
  }
  // Reached only for a value outside the enum, since each agent returns from the switch.
  return {};
}

void write_connection_state(base::JsonWriter& w, const ConnectionState& s) {
  w.field("version", s.version);
  w.field("integration_id", s.integration_id);
  w.field("cluster", s.cluster);
  w.field("cluster_url", s.cluster_url);
  w.field("principal_id", s.principal_id);
  w.field("agent_id", s.agent_id);
  w.field("agent_name", s.agent_name);
  // Left out altogether when unset, which read_connection_state accepts as an optional key.
  if (s.executable) write_path_field(w, "executable", *s.executable);
}

void write_path_field(base::JsonWriter& w, std::string_view key, const fs::path& path) {
  const std::string text = path.string();
  if (!base::is_valid_utf8(text)) throw base::Error("path contains invalid UTF-8 characters");
  w.field(key, text);
}

// `present` tells a setting that was missing from one that was there and held null, which `value`
// alone could not.
void write_saved_value(base::JsonWriter& w, const SavedValue& saved) {
  w.begin_object();
  w.field("present", saved.present);
  w.field("value", saved.value);
  w.end_object();
}

namespace {

void write_toml_path(base::JsonWriter& w, const TomlPath& path) {
  w.begin_array();
  for (const auto& key : path) w.value(key);
  w.end_array();
}

}  // namespace

void write_saved_item(base::JsonWriter& w, const SavedItem& saved) {
  w.begin_object();
  w.field("present", saved.present);
  w.field("snapshot", saved.snapshot);
  if (!saved.places.empty()) {
    w.key("places").begin_array();
    for (const auto& place : saved.places) {
      w.begin_object();
      w.key("section");
      write_toml_path(w, place.section);
      w.key("after").begin_array();
      for (const auto& path : place.after) write_toml_path(w, path);
      w.end_array();
      w.field("gap", place.gap);
      w.field("text", place.text);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Does not finish `r`, so the caller can go on to its own keys and finish the record itself.
ConnectionState read_connection_state(base::ObjectReader& r) {
  ConnectionState s;
  s.version = r.req<std::uint32_t>("version");
  s.integration_id = r.opt<std::string>("integration_id");
  s.cluster = r.req<std::string>("cluster");
  s.cluster_url = r.req<std::string>("cluster_url");
  s.principal_id = r.opt<std::string>("principal_id");
  s.agent_id = r.req<std::string>("agent_id");
  s.agent_name = r.req<std::string>("agent_name");
  if (auto exe = r.opt<std::string>("executable")) s.executable = fs::path(*exe);
  return s;
}

SavedValue read_json(base::JsonView v, std::type_identity<SavedValue>) {
  base::ObjectReader r(v, "struct SavedValue");
  SavedValue s;
  s.present = r.req<bool>("present");
  // A record without "value" still reads, with a default Json in its place; "present" is required.
  s.value = r.or_default<base::Json>("value", base::Json());
  r.finish();
  return s;
}

SavedItem read_json(base::JsonView v, std::type_identity<SavedItem>) {
  base::ObjectReader r(v, "struct SavedItem");
  SavedItem s;
  s.present = r.req<bool>("present");
  s.snapshot = r.req<std::string>("snapshot");
  s.places = r.or_default<std::vector<TomlPlace>>("places", {});
  r.finish();
  return s;
}

TomlPlace read_json(base::JsonView v, std::type_identity<TomlPlace>) {
  base::ObjectReader r(v, "struct TomlPlace");
  TomlPlace p;
  p.section = r.req<TomlPath>("section");
  p.after = r.req<std::vector<TomlPath>>("after");
  p.gap = r.req<std::string>("gap");
  p.text = r.req<std::string>("text");
  r.finish();
  return p;
}

// A status error of whatever kind, not just a missing file, gives nothing. Links are followed, so
// a link to a missing target counts as no file too.
std::optional<std::string> read_routing_state_text(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::nullopt;
  return base::read_file(path);
}

void throw_routing_parse_error(const fs::path& path, const base::Error& cause) {
  throw cause.wrap(base::file_error_message(base::FileAction::kParse, path));
}

void check_routing_state_version(const fs::path& path, std::uint32_t version) {
  if (version != 1) {
    throw base::Error("unsupported routing state version " + std::to_string(version) + " in " + path.string());
  }
}

// Stops after the shared keys without finishing the record, so a file of version 2 still gives a
// binding as long as those keys keep their names and types.
std::optional<Binding> read_binding(const fs::path& path) {
  const auto text = read_routing_state_text(path);
  if (!text) return std::nullopt;
  try {
    const base::JsonDocument doc = base::parse_json_document(*text);
    base::ObjectReader r(base::JsonView(doc), "struct Binding");
    return read_connection_state(r);
  } catch (const base::Error& e) {
    throw_routing_parse_error(path, e);
  }
}

void write_json_refusing_symlink(const fs::path& path, std::string_view json) {
  std::string bytes(json);
  bytes += '\n';
  // The mode is passed even when the file exists, so a record that stood at 0644 goes back to 0600
  // with the next write.
  write_with_mode(path, bytes, 0600);
}

void write_routing_file(const fs::path& path, std::string_view bytes) { write_with_mode(path, bytes, std::nullopt); }

void write_token_routing_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // A link is not a regular file here, so it takes the 0600 path below and is then refused by
  // write_with_mode.
  if (!ec && st.type() == fs::file_type::regular) return write_with_mode(path, bytes, std::nullopt);
  write_with_mode(path, bytes, 0600);
}

void remove_routing_file(const fs::path& path) {
  if (base::entry_kind(path) == base::EntryKind::kMissing) return;
  refuse_read_only_agent_file(path, base::FileAction::kRemove);
  base::remove_file(path);
}

}  // namespace torvel::coding_agents
