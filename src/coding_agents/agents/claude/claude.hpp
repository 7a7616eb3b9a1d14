#pragma once
// Claude Code hook payloads and the reading of its session and subagent transcripts into
// captured sessions.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::claude {

struct HookPayload {
  std::string session_id;
  std::string transcript_path;
  std::optional<std::string> hook_event_name;
  std::optional<std::string> agent_transcript_path;
};

using SteadyTime = base::SteadyClock::time_point;

// How the wait for the last turn sees time; the real clock and sleep by default.
struct WaitTiming {
  const base::SteadyClock* clock = &base::steady_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
};

// Throws "Claude hook payload is not expected JSON; got: {first 200 characters}".
HookPayload parse_claude_hook(std::string_view payload);

using CapturedTurns = coding_agents::CapturedTurns;

// The main transcript: its turns and its title. Throws "failed to read transcript {path}".
CapturedSession read_claude_transcript(const HookPayload& payload, const CapturedTurns& captured = {});

// One subagent transcript with its `.meta.json`.
CapturedSession read_claude_subagent_transcript(const std::string& session_id, const std::filesystem::path& path,
                                                const CapturedTurns& captured = {});

// Reads with `read` until the last turn is completed, every 100 ms, for at most 3 s and never
// past `deadline`; returns the last reading. A read error ends the wait with that error.
CapturedSession wait_for_completed_turn(const std::function<CapturedSession()>& read, SteadyTime deadline,
                                        const WaitTiming& timing = {});

// The payload's subagent transcript when it names one, else its main transcript, read with the
// wait above.
CapturedSession wait_for_claude_turn(std::string_view payload, SteadyTime deadline, const WaitTiming& timing = {});

// The folder of a session's subagent transcripts: `<transcript folder>/<session id>/subagents`.
std::filesystem::path claude_subagent_dir(const HookPayload& payload);

// Regular files named agent-*.jsonl in `dir`, sorted by name; empty when `dir` cannot be listed.
std::vector<std::filesystem::path> list_claude_subagent_transcripts(const std::filesystem::path& dir);

// One result of a hook run: a session, or the error of reading it.
struct SessionRead {
  std::optional<CapturedSession> session;
  std::optional<base::Error> error;
};

// The sessions a hook run captures, chosen by the payload's event: "SubagentStop" with an agent
// transcript reads that one (with the wait); "SubagentStop" without reads every subagent
// transcript of the session; any other event reads the main transcript (with the wait) and then
// every subagent transcript. One failed read never stops the others.
std::vector<SessionRead> read_claude_hook_sessions(std::string_view payload_text, const HookPayload& payload,
                                                   SteadyTime deadline, const WaitTiming& timing = {},
                                                   const CapturedTurns& captured = {});

}  // namespace torvel::coding_agents::agents::claude
