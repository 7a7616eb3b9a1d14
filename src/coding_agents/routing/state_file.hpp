#pragma once
// Routing state files: before routing changes an agent's configuration it records, one file per
// agent, which server and user the agent is routed for and the values it replaced. Every file
// starts with the `ConnectionState` keys; the agent's own keys follow.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/routing/toml_edit.hpp"

namespace torvel::coding_agents {

struct ConnectionState {
  std::uint32_t version = 1;
  std::optional<std::string> integration_id;
  std::string cluster;
  std::string cluster_url;
  std::optional<std::string> principal_id;
  std::string agent_id;
  std::string agent_name;
  std::optional<std::filesystem::path> executable;
  bool operator==(const ConnectionState&) const = default;
};

// The same keys, read by the `agents token` mode without a version check.
using Binding = ConnectionState;

// A previous JSON setting (Claude Code).
struct SavedValue {
  bool present = false;
  base::Json value;
  bool operator==(const SavedValue&) const = default;
};
// A previous TOML item as snapshot text (Codex), with the places of its dotted keys so that
// they go back where they stood (written only when it has any).
struct SavedItem {
  bool present = false;
  std::string snapshot;
  std::vector<TomlPlace> places;
  bool operator==(const SavedItem&) const = default;
};

enum class RoutingLocation { Desktop, Cli };

// desktop: <state dir>/routing/<id>.json; cli: ~/.torvel/integrations/claude.json,
// codex-router.json, opencode-router.json.
std::filesystem::path routing_state_path(AgentKind kind, RoutingLocation location);

// The ConnectionState keys, in order, into an open object (pretty writer). Error
// "path contains invalid UTF-8 characters" for an executable path that is not UTF-8.
void write_connection_state(base::JsonWriter& w, const ConnectionState& state);
// A path as text; "path contains invalid UTF-8 characters" when it is not UTF-8.
void write_path_field(base::JsonWriter& w, std::string_view key, const std::filesystem::path& path);
void write_saved_value(base::JsonWriter& w, const SavedValue& saved);
void write_saved_item(base::JsonWriter& w, const SavedItem& saved);

// The ConnectionState keys of a record being read; the caller reads its own keys after.
ConnectionState read_connection_state(base::ObjectReader& r);
SavedValue read_json(base::JsonView v, std::type_identity<SavedValue>);
SavedItem read_json(base::JsonView v, std::type_identity<SavedItem>);
TomlPlace read_json(base::JsonView v, std::type_identity<TomlPlace>);

// The reading rule shared by every agent's reader: no file, no state; "failed to read {path}";
// "failed to parse {path}" over the parser's error; a version other than 1 is
// "unsupported routing state version {v} in {path}". `read` reads the whole record.
template <class Record>
std::optional<Record> read_routing_state_file(const std::filesystem::path& path,
                                              const std::function<Record(base::JsonView)>& read);
// Declared here, defined once for the generic case below.
std::optional<std::string> read_routing_state_text(const std::filesystem::path& path);
[[noreturn]] void throw_routing_parse_error(const std::filesystem::path& path, const base::Error& cause);
void check_routing_state_version(const std::filesystem::path& path, std::uint32_t version);

template <class Record>
std::optional<Record> read_routing_state_file(const std::filesystem::path& path,
                                              const std::function<Record(base::JsonView)>& read) {
  const auto text = read_routing_state_text(path);
  if (!text) return std::nullopt;
  std::optional<Record> record;
  try {
    // Saved values of the agents' files keep their numbers as written.
    const base::JsonDocument doc = base::parse_json_document(*text, base::JsonNumbers::kKeepText);
    record = read(base::JsonView(doc));
  } catch (const base::Error& e) {
    throw_routing_parse_error(path, e);
  }
  check_routing_state_version(path, record->version);
  return record;
}

// The Binding of a routing state file (other keys ignored, no version check); no file: nothing.
std::optional<Binding> read_binding(const std::filesystem::path& path);

// `json` (a record's text without a final line break) + "\n", written by write_routing_file as an
// owner-only file.
void write_json_refusing_symlink(const std::filesystem::path& path, std::string_view json);
// Replaces the file atomically; refuses a symbolic link ("refusing to replace symlinked file
// {path}") and a file without its owner's write bit ("failed to write {path}" over "Permission
// denied"); "{path} has no parent directory"; "failed to create {parent}"; "failed to write
// {path}". A replaced file keeps its mode.
void write_routing_file(const std::filesystem::path& path, std::string_view bytes);
// The same for an agent's file that carries a token: a new file is owner-only (0600).
void write_token_routing_file(const std::filesystem::path& path, std::string_view bytes);
// A missing file counts as removed; a file without its owner's write bit is refused; "failed to
// remove {path}".
void remove_routing_file(const std::filesystem::path& path);

}  // namespace torvel::coding_agents
