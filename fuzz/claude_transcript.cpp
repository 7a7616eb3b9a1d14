// Claude Code transcripts and hook payloads from arbitrary bytes: never a crash, a hang or a
// sanitizer report. The first byte picks the main-session or the subagent reading.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/agents/claude/claude_turns.hpp"

namespace claude = torvel::coding_agents::agents::claude;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool subagent = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  claude::TitleScan title{"7d1c6b2e-5a43-4f0e-9c1d-2b8e6f4a9c10", std::nullopt, std::nullopt};
  auto parsed = claude::parse_claude_transcript(text, subagent, &title);
  // A transcript read from disk is parsed where it lies, with padding after it: that reading must
  // give the same turns as the copying one.
  if (torvel::base::is_valid_utf8(text)) {
    std::vector<char> padded(text.begin(), text.end());
    padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
    claude::TitleScan again{title.session_id, std::nullopt, std::nullopt};
    auto in_place = claude::parse_claude_transcript(std::string_view(padded.data(), text.size()), subagent, &again,
                                                    true, simdjson::SIMDJSON_PADDING);
    if (in_place != parsed || again.title() != title.title()) std::abort();
  }
  auto turns = claude::settle_claude_tool_associations(std::move(parsed));
  for (const auto& turn : turns) {
    for (const auto& tool : turn.tool_calls) (void)tool.id.size();
  }
  try {
    (void)claude::parse_claude_hook(text);
  } catch (const torvel::base::Error&) {
  }
  return 0;
}
