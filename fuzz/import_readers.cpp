// The OpenCode report reader and the Cursor command-line transcript reader from arbitrary bytes:
// never a crash, a hang or a sanitizer report. The first byte picks the reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "coding_agents/agents/cursor/cursor_history.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"

namespace agents = torvel::coding_agents::agents;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 2) {
      case 0:
        (void)agents::opencode::parse_opencode_session(text);
        break;
      case 1:
        (void)agents::cursor::parse_cursor_agent_transcript({"s", "s.jsonl", "p", {}}, text, {});
        break;
    }
  } catch (const torvel::base::Error&) {
  }
  return 0;
}
