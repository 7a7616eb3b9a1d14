#include "coding_agents/integration/codex_trust.hpp"

#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/routing/codex_config.hpp"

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

// The hook objects of `doc` under our four events, with their places, in order; `ours` picks the
// application's own or the user's.
std::vector<Position> positions(const Json& doc, bool ours) {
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
        if (is_app_hook_entry((*inner)[h]) == ours) out.push_back({codex_event_snake(event), g, h, &(*inner)[h]});
      }
    }
  }
  return out;
}

std::vector<Position> app_positions(const Json& doc) { return positions(doc, true); }

// Where each of the user's hooks went when our edit turned `before` into `after`: the edit keeps
// the user's hooks of each event in order, so the n-th of an event is the n-th again. An event
// whose hooks do not line up so is left out.
std::vector<std::pair<Position, Position>> user_moves(const Json& before, const Json& after) {
  std::vector<std::pair<Position, Position>> moves;
  const auto from = positions(before, false);
  const auto to = positions(after, false);
  for (std::string_view event : codex_hook_events()) {
    const std::string snake = codex_event_snake(event);
    std::vector<const Position*> a, b;
    for (const auto& p : from) {
      if (p.event_snake == snake) a.push_back(&p);
    }
    for (const auto& p : to) {
      if (p.event_snake == snake) b.push_back(&p);
    }
    bool same = a.size() == b.size();
    for (std::size_t i = 0; same && i < a.size(); ++i) same = *a[i]->entry == *b[i]->entry;
    if (!same) continue;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i]->group != b[i]->group || a[i]->handler != b[i]->handler) moves.emplace_back(*a[i], *b[i]);
    }
  }
  return moves;
}

std::optional<TomlDocument> read_config(const fs::path& path) {
  return parse_codex_config(path, base::read_file_if_exists(path).value_or(""));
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

CodexTrustEdit prepare_codex_trust(const fs::path& hooks_json, const Json& before, const Json& after,
                                   std::string_view command) {
  CodexTrustEdit edit;
  edit.config_ = codex_config_path();
  std::optional<TomlDocument> config = read_config(edit.config_);
  const std::string text_before = config->text();
  const auto record = [&](const Position& p) {
    return TomlPath{"hooks", "state", codex_trust_key(hooks_json, p.event_snake, p.group, p.handler)};
  };

  try {
    // The user's records follow their hooks; taken before anything is removed.
    std::vector<std::pair<TomlPath, std::string>> moved;
    for (const auto& [from, to] : user_moves(before, after)) {
      if (auto item = config->item_text(record(from), "record")) moved.emplace_back(record(to), std::move(*item));
    }
    for (const auto& [from, to] : user_moves(before, after)) config->remove(record(from));

    // Ours: where our hooks stood, and any other record under this hooks.json holding our hash.
    for (const auto& p : app_positions(before)) config->remove(record(p));
    const Json ours = Json{{"type", "command"}, {"command", command}, {"timeout", 10}};
    std::vector<std::string> our_hashes;
    for (std::string_view event : codex_hook_events()) {
      our_hashes.push_back(codex_trusted_hash(codex_event_snake(event), ours));
    }
    const std::string prefix = absolute_text(hooks_json) + ":";
    for (const auto& key : config->keys_of(kStatePath)) {
      if (!key.starts_with(prefix)) continue;
      const auto hash = config->string_at({"hooks", "state", key, "trusted_hash"});
      if (hash && std::find(our_hashes.begin(), our_hashes.end(), *hash) != our_hashes.end()) {
        config->remove({"hooks", "state", key});
      }
    }

    for (const auto& [path, item] : moved) config->put_item(path, item, "record");
    for (const auto& p : app_positions(after)) {
      config->set({"hooks", "state", codex_trust_key(hooks_json, p.event_snake, p.group, p.handler), "trusted_hash"},
                  toml_string(codex_trusted_hash(p.event_snake, *p.entry)));
    }
  } catch (const base::Error& e) {
    throw e.wrap("failed to edit " + edit.config_.string());
  }
  if (config->text() != text_before) edit.text_ = config->text();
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
