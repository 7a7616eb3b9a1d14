#pragma once
// The capture pipeline: one session read by a coding-agent reader becomes queued events for the
// server that the agent's integration is bound to.

#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/time.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents {

// What a capture reads its time from and writes its report lines to; tests swap these.
struct CaptureEnv {
  const base::Clock* clock = &base::system_clock();
  const base::SteadyClock* steady = &base::steady_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
  std::FILE* out = stdout;
};

// Queues every completed turn of `session` that its watermark does not list yet. `deadline`
// bounds only the wait for the session's lock. With `quiet`, no report line is printed.
CaptureOutcome capture_session_turns(AgentKind kind, CapturedSession session,
                                     std::chrono::steady_clock::time_point deadline, bool quiet,
                                     const CaptureEnv& env = {});

// "{UTC time with +00:00} {message}\n" on standard output.
void print_report_line(std::string_view message);
void print_report_line(std::string_view message, const CaptureEnv& env);

}  // namespace torvel::coding_agents
