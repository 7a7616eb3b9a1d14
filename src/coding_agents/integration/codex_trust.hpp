#pragma once
// Codex runs a hook only when `config.toml` holds its trust record:
// [hooks.state."<hooks.json path>:<event>:<group index>:<handler index>"] with `trusted_hash`, the
// SHA-256 of the handler's canonical JSON. The records of the application's own entries are
// written with the entries and taken out with them; a user's record follows its hook when our
// edit moves that hook to another place, and is otherwise left alone.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace torvel::coding_agents {

// "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"
const std::array<std::string_view, 4>& codex_hook_events();
// "user_prompt_submit", "pre_tool_use", "post_tool_use", "stop"
std::string codex_event_snake(std::string_view event);

// config.toml in the Codex home.
std::filesystem::path codex_config_path();

// "<hooks.json>:<event>:<group>:<handler>"
std::string codex_trust_key(const std::filesystem::path& hooks_json, std::string_view event_snake, std::size_t group,
                            std::size_t handler);
// "sha256:" + hex of the compact, key-sorted {"event_name", "hooks": [handler with `async`]}.
std::string codex_trusted_hash(std::string_view event_snake, const base::Json& handler);

// A prepared change of config.toml, written by commit().
class CodexTrustEdit {
 public:
  void commit();

 private:
  friend CodexTrustEdit prepare_codex_trust(const std::filesystem::path&, const base::Json&, const base::Json&,
                                            std::string_view);
  std::filesystem::path config_;
  std::optional<std::string> text_;  // nothing: no change
};

// The records for our edit of `hooks_json` from `before` to `after`: each user record whose hook
// moved goes to the hook's new key; the records of the application's hooks in `before` (and any
// other record under `hooks_json` holding the hash of `command`) go, and one for each of the
// application's hooks in `after` comes. Error when config.toml is not TOML ("{path} is not valid
// TOML") or cannot take the change; nothing is written then.
CodexTrustEdit prepare_codex_trust(const std::filesystem::path& hooks_json, const base::Json& before,
                                   const base::Json& after, std::string_view command);

// Whether each event's one application entry in `doc` has its matching record in config.toml.
bool codex_hooks_trusted(const std::filesystem::path& hooks_json, const base::Json& doc);

}  // namespace torvel::coding_agents
