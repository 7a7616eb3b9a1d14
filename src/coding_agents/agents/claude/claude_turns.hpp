#pragma once
// Assembles the turns of one Claude Code transcript (a main session or one subagent run).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::claude {

// The session title read in the same pass as the turns: the last custom title of the session
// wins over the last AI title, whatever their order.
struct TitleScan {
  std::string session_id;
  std::optional<std::string> custom;
  std::optional<std::string> ai;
  std::optional<std::string> title() const { return custom ? custom : ai; }
};

// One turn per user prompt, in the order the turns were started. Never fails: unreadable lines
// are passed over. When `title` is given, its slots are filled from the title lines.
std::vector<CapturedTurn> parse_claude_transcript(std::string_view text, bool subagent,
                                                     TitleScan* title = nullptr);
// The same for text already known to be valid UTF-8 (`valid_utf8`), as a transcript read from disk.
// `readable_after` is the number of bytes after the end of `text` that may be read (their
// content does not matter); lines are parsed where they lie when enough bytes follow them.
std::vector<CapturedTurn> parse_claude_transcript(std::string_view text, bool subagent, TitleScan* title,
                                                  bool valid_utf8, std::size_t readable_after = 0);

// Tells, by turn id, the turns a capture has already taken. The inputs and results of their tool
// calls are left out, as nothing reads them again; everything else about them (ids, times, calls,
// tool calls and their states, completion) is read as ever.
using SettledTurns = std::function<bool(std::string_view turn_id)>;

// The same assembly fed one line at a time, for a transcript read in pieces. Each line comes
// without its line feed (nor a carriage return before one), is valid UTF-8, and has
// `readable_after` bytes after it that may be read.
class TranscriptAssembly {
 public:
  // `size_hint` is the expected size of the whole transcript.
  TranscriptAssembly(bool subagent, TitleScan* title, std::size_t size_hint, SettledTurns settled = {});
  ~TranscriptAssembly();
  TranscriptAssembly(const TranscriptAssembly&) = delete;
  TranscriptAssembly& operator=(const TranscriptAssembly&) = delete;

  // Line `index` (0-based; blank lines count).
  void line(std::size_t index, std::string_view raw, std::size_t readable_after);
  std::vector<CapturedTurn> finish() &&;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Turns each exact tool association that names no model call of its turn into a turn association.
std::vector<CapturedTurn> settle_claude_tool_associations(std::vector<CapturedTurn> turns);

}  // namespace torvel::coding_agents::agents::claude
