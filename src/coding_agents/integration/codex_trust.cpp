#include "coding_agents/integration/codex_trust.hpp"

#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/routing/toml_edit.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;
using base::Json;

const TomlPath kStatePath = {"hooks", "state"};

struct Position {
  std::string event_snake;
  std::size_t group, handler;
  const Json* entry;
};

// The application's hook objects in `doc`, by event, with their places.
std::vector<Position> app_positions(const Json& doc) {
  std::vector<Position> out;
  auto hooks = doc.find("hooks");
  if (!doc.is_object() || hooks == doc.end() || !hooks->is_object()) return out;
  for (std::string_view event : codex_hook_events()) {
    auto groups = hooks->find(std::string(event));
    if (groups == hooks->end() || !groups->is_array()) continue;
    for (std::size_t g = 0; g < groups->size(); ++g) {
      const Json& group = (*groups)[g];
      auto inner = group.is_object() ? group.find("hooks") : group.end();
      if (!group.is_object() || inner == group.end() || !inner->is_array()) continue;
      for (std::size_t h = 0; h < inner->size(); ++h) {
        if (is_app_hook_entry((*inner)[h])) out.push_back({codex_event_snake(event), g, h, &(*inner)[h]});
      }
    }
  }
  return out;
}

std::optional<TomlDocument> read_config(const fs::path& path) {
  const auto text = base::read_file_if_exists(path);
  try {
    return TomlDocument(text.value_or(""));
  } catch (const base::Error& e) {
    throw e.wrap(path.string() + " is not valid TOML");
  }
}

std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

}  // namespace

const std::array<std::string_view, 4>& codex_hook_events() {
  static const std::array<std::string_view, 4> events = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"};
  return events;
}

std::string codex_event_snake(std::string_view event) {
  std::string out;
  for (char c : event) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

fs::path codex_config_path() { return codex_home_dir() / "config.toml"; }

std::string codex_trust_key(const fs::path& hooks_json, std::string_view event_snake, std::size_t group,
                            std::size_t handler) {
  return absolute_text(hooks_json) + ":" + std::string(event_snake) + ":" + std::to_string(group) + ":" +
         std::to_string(handler);
}

std::string codex_trusted_hash(std::string_view event_snake, const Json& handler) {
  Json h = handler;
  if (h.is_object() && !h.contains("async")) h["async"] = false;
  const Json canonical = Json{{"event_name", event_snake}, {"hooks", Json::array({h})}};
  return "sha256:" + base::sha256_hex(base::to_compact_json(canonical));
}

void CodexTrustEdit::commit() {
  if (text_) write_agent_hook_file(config_, *text_);
}

CodexTrustEdit prepare_codex_trust(const fs::path& hooks_json, const Json* doc, std::string_view command) {
  CodexTrustEdit edit;
  edit.config_ = codex_config_path();
  std::optional<TomlDocument> config = read_config(edit.config_);
  const std::string before = config->text();

  // Our records: under this hooks.json, holding the hash of our handler for some event.
  const Json ours = Json{{"type", "command"}, {"command", command}, {"timeout", 10}};
  std::vector<std::string> our_hashes;
  for (std::string_view event : codex_hook_events()) our_hashes.push_back(codex_trusted_hash(codex_event_snake(event), ours));
  const std::string prefix = absolute_text(hooks_json) + ":";
  for (const auto& key : config->keys_of(kStatePath)) {
    if (!key.starts_with(prefix)) continue;
    const auto hash = config->string_at({"hooks", "state", key, "trusted_hash"});
    if (hash && std::find(our_hashes.begin(), our_hashes.end(), *hash) != our_hashes.end()) {
      config->remove({"hooks", "state", key});
    }
  }
  if (doc != nullptr) {
    for (const auto& pos : app_positions(*doc)) {
      config->set({"hooks", "state", codex_trust_key(hooks_json, pos.event_snake, pos.group, pos.handler), "trusted_hash"},
                  toml_string(codex_trusted_hash(pos.event_snake, *pos.entry)));
    }
  }
  if (config->text() != before) edit.text_ = config->text();
  return edit;
}

bool codex_hooks_trusted(const fs::path& hooks_json, const Json& doc) {
  std::optional<TomlDocument> config;
  try {
    config = read_config(codex_config_path());
  } catch (const base::Error&) {
    return false;
  }
  for (const auto& pos : app_positions(doc)) {
    const auto hash = config->string_at(
        {"hooks", "state", codex_trust_key(hooks_json, pos.event_snake, pos.group, pos.handler), "trusted_hash"});
    if (hash != codex_trusted_hash(pos.event_snake, *pos.entry)) return false;
  }
  return true;
}

}  // namespace torvel::coding_agents
