#pragma once
// The capture pipeline: one session read by a coding-agent reader becomes queued events for the
// server that the agent's integration is bound to.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/time.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents {

// What a capture reads its time from, writes its report lines to and how it flushes; tests swap these.
struct CaptureEnv {
  const base::Clock* clock = &base::system_clock();
  const base::SteadyClock* steady = &base::steady_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
  std::FILE* out = stdout;
  // A hook flushes only its own files: it must not wait for other programs' unwritten data.
  base::BatchFlush flush = base::BatchFlush::kEachFile;
};

// A capture whose records are written but not yet durable. `commit` makes them durable, then
// names the watermark's new text and prints the report lines; until then the turns are not
// queued, and the session's lock stays held. May be committed on another thread. Dropped
// uncommitted, it removes what it wrote and the turns stay uncaptured.
class PreparedCapture {
 public:
  PreparedCapture(PreparedCapture&&) noexcept = default;
  PreparedCapture& operator=(PreparedCapture&&) noexcept = default;
  ~PreparedCapture();

  // Errors of the flush and renames pass through; the turns then stay uncaptured.
  CaptureOutcome commit();
  // The ids of the events queued: after a failed `commit`, those whose records it named before
  // the failure. They stay in the queue, though the watermark does not list their turns.
  const std::vector<std::string>& queued() const { return outcome_.queued; }

 private:
  friend PreparedCapture prepare_session_capture(AgentKind, CapturedSession, std::chrono::steady_clock::time_point,
                                                 bool, const CaptureEnv&);
  PreparedCapture(bool quiet, const CaptureEnv& env);

  std::optional<base::FileLock> lock_;
  std::unique_ptr<base::AtomicBatch> batch_;  // none: nothing to write
  CaptureOutcome outcome_;
  std::vector<std::size_t> queued_at_;  // the batch's index of each record of `outcome_.queued`
  std::vector<std::string> lines_;  // printed once committed
  bool quiet_;
  CaptureEnv env_;
};

// Everything of `capture_session_turns` up to the flush: the events are built, checked and
// written to temp files. Lines that do not report queued turns are printed at once.
PreparedCapture prepare_session_capture(AgentKind kind, CapturedSession session,
                                        std::chrono::steady_clock::time_point deadline, bool quiet,
                                        const CaptureEnv& env = {});

// Queues every completed turn of `session` that its watermark does not list yet. `deadline`
// bounds only the wait for the session's lock. With `quiet`, no report line is printed.
CaptureOutcome capture_session_turns(AgentKind kind, CapturedSession session,
                                     std::chrono::steady_clock::time_point deadline, bool quiet,
                                     const CaptureEnv& env = {});

// "{UTC time with +00:00} {message}\n" on standard output.
void print_report_line(std::string_view message);
void print_report_line(std::string_view message, const CaptureEnv& env);

}  // namespace torvel::coding_agents
