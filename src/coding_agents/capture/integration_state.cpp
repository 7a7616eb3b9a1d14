/*
 * Converts the table of agent integrations between memory and `config.json`. Loading runs from the
 * file's text through nested readers, state to agent to binding, and `insert_agent_state` puts
 * each entry in the map; saving builds the JSON by hand in `serialize_integration_state`. The key
 * names appear on both sides, so a renamed or added field must change in its reader and in the
 * serializer together.
 */
#include "coding_agents/capture/integration_state.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "coding_agents/queue/queue_record.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents {

std::filesystem::path integration_state_path() { return coding_agents_state_dir() / "config.json"; }

std::optional<AgentState> insert_agent_state(AgentStates& agents, std::string agent_id, AgentState state) {
  auto [it, inserted] = agents.try_emplace(std::move(agent_id), std::move(state));
  if (inserted) return std::nullopt;
  // `try_emplace` leaves its arguments unmoved when the key exists, so `state` is still whole
  // here. The old entry is moved out before the assignment overwrites it.
  std::optional<AgentState> previous = std::move(it->second);
  it->second = std::move(state);
  return previous;
}

InstallationBinding read_json(base::JsonView v, std::type_identity<InstallationBinding>) {
  base::ObjectReader r(v, "struct InstallationBinding");
  InstallationBinding b;
  b.cluster_name = r.req<std::string>("cluster_name");
  b.cluster_url = r.req<std::string>("cluster_url");
  b.principal_id = r.req<base::Uuid>("principal_id");
  r.finish();
  return b;
}

AgentState read_json(base::JsonView v, std::type_identity<AgentState>) {
  base::ObjectReader r(v, "struct AgentState");
  AgentState s;
  s.agent_name = r.req<std::string>("agent_name");
  s.capture_content = r.req<bool>("capture_content");
  s.hook_version = r.req<std::uint32_t>("hook_version");
  // May be absent: an entry without a binding still loads, while the three fields above are
  // required.
  s.binding = r.opt<InstallationBinding>("binding");
  r.finish();
  return s;
}

IntegrationState read_json(base::JsonView v, std::type_identity<IntegrationState>) {
  // The array form holds the agents map as its one element.
  base::ObjectReader r(v, "struct IntegrationState", {.allow_array = true});
  IntegrationState state;
  if (auto agents = r.field("agents")) {
    const base::Json& map = agents->json();
    if (!map.is_object()) base::throw_invalid_type(map, "a map");
    // A repeated agent id keeps its last member, as the parsed document already does.
    for (const auto& [id, entry] : map.items()) {
      insert_agent_state(state.agents, id, base::read_as<AgentState>(agents->child(entry)));
    }
  }
  r.finish();
  return state;
}

std::string serialize_integration_state(const IntegrationState& state) {
  base::OrderedJson agents = base::OrderedJson::object();
  // The map is unordered, so agents are written in no fixed order; the keys inside an entry keep
  // the order set here.
  for (const auto& [id, s] : state.agents) {
    base::OrderedJson entry = base::OrderedJson::object();
    entry["agent_name"] = s.agent_name;
    entry["capture_content"] = s.capture_content;
    entry["hook_version"] = s.hook_version;
    if (s.binding) {
      base::OrderedJson b = base::OrderedJson::object();
      b["cluster_name"] = s.binding->cluster_name;
      b["cluster_url"] = s.binding->cluster_url;
      b["principal_id"] = s.binding->principal_id.to_string();
      entry["binding"] = std::move(b);
    }
    agents[id] = std::move(entry);
  }
  base::OrderedJson root = base::OrderedJson::object();
  root["agents"] = std::move(agents);
  return base::to_pretty_json(root);
}

IntegrationState read_integration_state(std::string_view text) {
  return base::read_json_text<IntegrationState>(text);
}

IntegrationState load_integration_state() {
  const auto path = integration_state_path();
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return {};
  const std::string text = base::read_utf8_file(path);
  // Only the parse is inside the try, so a failed read passes on without being labelled a parse
  // error.
  try {
    return read_integration_state(text);
  } catch (const base::Error& e) {
    throw e.wrap(base::file_error_message(base::FileAction::kParse, path));
  }
}

// The file is replaced whole: an agent missing from `state` is lost, so a change to one entry must
// start from the loaded state.
void write_integration_state(const IntegrationState& state) {
  const auto path = integration_state_path();
  create_parent_dir(path);
  write_state_atomically(path, serialize_integration_state(state));
}

}  // namespace torvel::coding_agents
