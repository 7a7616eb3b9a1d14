// The import readers from arbitrary bytes: the OpenCode report reader, the Codex rollout reader
// and the Cursor command-line transcript reader. Never a crash, a hang or a sanitizer report; a
// failure is a base::Error. The first byte picks the reader. The line readers get the text their
// loaders keep of such a file (an unfinished last character left out, other invalid text refused).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "coding_agents/agents/codex/codex_history.hpp"
#include "coding_agents/agents/cursor/cursor_history.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"

namespace agents = torvel::coding_agents::agents;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        (void)agents::opencode::parse_opencode_session(text);
        break;
      case 1:
      case 2: {
        const auto kept = torvel::coding_agents::json_lines::appended_utf8_length(text);
        if (!kept) break;
        const std::string_view lines = text.substr(0, *kept);
        if (data[0] % 3 == 2) {
          (void)agents::cursor::parse_cursor_agent_transcript({"s", "s.jsonl", "p", {}}, lines, {});
          break;
        }
        // Bytes after the text may be read, as after a loaded file: give exactly what is promised.
        constexpr std::size_t kReadable = 64;
        const auto copy = std::make_unique<char[]>(lines.size() + kReadable);
        std::memcpy(copy.get(), lines.data(), lines.size());
        (void)agents::codex::parse_codex_rollout("rollout-2026-01-01T00-00-00-x.jsonl", {copy.get(), lines.size()}, {},
                                                 data[0] & 0x80 ? kReadable : 0);
        break;
      }
    }
  } catch (const torvel::base::Error&) {
  }
  return 0;
}
