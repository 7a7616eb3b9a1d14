/*
 * Imports one session in three steps: read, capture, commit. For Claude the steps are nested
 * functions, each returning the next, so that a caller can run them apart; the other paths run
 * them in one go. Errors while reading or capturing are thrown, while an error in the commit comes
 * back inside the result.
 */
#include "coding_agents/import/session_import.hpp"

#include <memory>

#include "base/error.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/agents/hook_hub.hpp"
#include "coding_agents/capture/capture.hpp"

namespace torvel::coding_agents {
namespace {

// An import writes many records a session: where the file system allows, a syncfs flushes them.
CaptureEnv import_env() {
  CaptureEnv env;
  env.flush = base::BatchFlush::kFileSystemWhereItPays;
  return env;
}

SessionImport commit_import(PreparedCapture& prepared) {
  try {
    return SessionImport{prepared.commit().queued, std::nullopt};
  } catch (const std::exception& e) {
    // A commit may fail after some records reached the queue; their ids are returned with the
    // error so that the caller still counts them.
    return SessionImport{prepared.queued(), base::format_exception(e)};
  }
}

SessionImport capture_quietly(AgentKind kind, CapturedSession session, std::chrono::steady_clock::time_point deadline) {
  PreparedCapture prepared = prepare_session_capture(kind, std::move(session), deadline, true, import_env());
  return commit_import(prepared);
}

}  // namespace

SessionCapture read_claude_payload(std::string_view payload) {
  namespace claude = agents::claude;
  // The clock starts before the transcript is read, so reading, and any pause before the capture
  // step, uses up the same time limit.
  const auto deadline = std::chrono::steady_clock::now() + kImportCaptureTime;
  const claude::HookPayload hook = claude::parse_claude_hook(payload);
  auto session = std::make_shared<CapturedSession>(
      hook.agent_transcript_path ? claude::read_claude_subagent_transcript(hook.session_id, *hook.agent_transcript_path)
                                 : claude::read_claude_transcript(hook));
  // The session is moved out when this runs, so the capture step can be called only once.
  return [session, deadline]() -> SessionCommit {
    auto prepared = std::make_shared<PreparedCapture>(
        prepare_session_capture(AgentKind::Claude, std::move(*session), deadline, true, import_env()));
    return [prepared] { return commit_import(*prepared); };
  };
}

SessionImport import_session_payload(AgentKind kind, std::string_view payload) {
  // The first call captures and the second commits, both at once on this thread.
  if (kind == AgentKind::Claude) return read_claude_payload(payload)()();
  const auto now = std::chrono::steady_clock::now();
  return capture_quietly(kind, agents::capture_hook_payload(kind, payload, now), now + kImportCaptureTime);
}

SessionImport import_loaded_session(AgentKind kind, const std::function<CapturedSession()>& load) {
  // Taken before `load` runs, so that a slow load shortens the time left for the capture.
  const auto deadline = std::chrono::steady_clock::now() + kImportCaptureTime;
  return capture_quietly(kind, load(), deadline);
}

}  // namespace torvel::coding_agents
