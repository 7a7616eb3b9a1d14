#pragma once
// A past Codex session from its rollout file, read whole: the completed turns with their prompt,
// response, model, times, token counts and tool calls.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::codex {

// Titles and subagent links, built once by discovery and shared by its loaders.
struct CodexSessionIndex {
  std::unordered_map<std::string, std::string> titles;   // session id -> title
  std::unordered_map<std::string, std::string> parents;  // child session id -> parent session id
};

// Error: "failed to read {path}". Anything malformed inside is skipped, a line that is not
// UTF-8 as one that is not JSON.
CapturedSession load_codex_rollout(const std::filesystem::path& path, const CodexSessionIndex& index);

// The same over text already read; `path` only names the fallback session id.
// `readable_after` bytes after the text may be read by the parser.
CapturedSession parse_codex_rollout(const std::filesystem::path& path, std::string_view text,
                                    const CodexSessionIndex& index, std::size_t readable_after = 0);

}  // namespace torvel::coding_agents::agents::codex
