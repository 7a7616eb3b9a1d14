// Codex and Cursor hook payloads, their pending-turn files and Codex rollouts from arbitrary
// bytes: never a crash, a hang or a sanitizer report, and every pending turn read back as it was
// written.
// The first byte picks the reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.hpp"
#include "coding_agents/agents/codex/codex_hook.hpp"
#include "coding_agents/agents/codex/codex_rollout.hpp"
#include "coding_agents/agents/cursor/cursor_hook.hpp"

namespace codex = torvel::coding_agents::agents::codex;
namespace cursor = torvel::coding_agents::agents::cursor;

namespace {

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  try {
    auto turn = read(text);
    if (read(write(turn)) != turn) std::abort();
  } catch (const torvel::base::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      try {
        (void)codex::parse_codex_hook_payload(text);
      } catch (const torvel::base::Error&) {
      }
      break;
    case 1:
      round_trip(text, codex::pending_turn_from_json, codex::write_pending_turn_json);
      break;
    case 2:
      try {
        (void)cursor::parse_cursor_hook_payload(text);
      } catch (const torvel::base::Error&) {
      }
      break;
    case 3:
      round_trip(text, cursor::cursor_pending_turn_from_json, cursor::write_cursor_pending_turn_json);
      break;
    case 4: {
      auto all = codex::read_rollout_tail(text, "");
      auto turn = codex::read_rollout_tail(text, "t1");
      // Looking for a turn's end never loses the rollout's last count when the turn has not ended.
      if (all.has_value() != turn.has_value()) std::abort();
      if (turn && !turn->turn_finished && turn->usage != all->usage) std::abort();
      break;
    }
  }
  return 0;
}
