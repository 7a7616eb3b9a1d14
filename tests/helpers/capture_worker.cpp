// Captures turns of one session into the queue of the state directory named by
// TORVEL_DESKTOP_STATE_DIR, for the crash-safety and concurrency tests.
//
//   capture_worker grow <session>         endless: each round adds one completed turn to the
//                                         session, captures it, and rewrites an earlier record in
//                                         place as the upload engine does; runs until killed
//   capture_worker many <session> <n>     like grow, with n new turns in each capture
//   capture_worker same <session> <turns> captures prefixes 1..turns of one fixed session
//   capture_worker once <session> <turns> captures turns 0..turns-1 in one capture
//
// After every capture it prints "queued <event id>" for each event it queued, flushed at once,
// so that whatever the parent reads was accepted before the process died.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "coding_agents/capture/capture.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/capture/watermark.hpp"

using namespace torvel;
using namespace torvel::coding_agents;

namespace {

CapturedTurn turn(std::size_t i) {
  CapturedTurn t;
  t.id = "t" + std::to_string(i);
  t.prompt = "prompt " + std::to_string(i);
  t.response = std::string(2000 + i % 7 * 500, 'r');
  t.started_at = base::Timestamp{1740816900 + static_cast<std::int64_t>(i), 0};
  t.ended_at = base::Timestamp{1740816900 + static_cast<std::int64_t>(i), 500'000'000};
  CodingAgentLlmCall c;
  c.id = "call-" + t.id;
  c.provider = "anthropic";
  c.model = "claude-sonnet-4";
  c.started_at = t.started_at;
  c.ended_at = t.ended_at;
  t.llm_calls.push_back(c);
  return t;
}

// `lock_wait` is the hook's 9 s by default; racing workers wait longer, since on a busy disk
// three others' flushes can hold the session's lock past it, and the race is about queueing once.
void capture(CapturedSession session, std::chrono::seconds lock_wait = std::chrono::seconds(9)) {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  const CaptureOutcome o = capture_session_turns(AgentKind::Claude, std::move(session), deadline, true);
  for (const auto& id : o.queued) std::printf("queued %s\n", id.c_str());
  std::fflush(stdout);
}

// Rewrites one queued record as a deferred one, the way the upload engine stores a failure.
void rewrite(const std::filesystem::path& state_dir) {
  const auto files = list_record_files(state_dir / "queue");
  if (files.empty()) return;
  const auto& path = files[files.size() / 2];
  QueueRecord r = parse_queue_record(base::read_file(path));
  r.delivery_state = DeliveryState::Deferred;
  r.attempts += 1;
  r.last_error = "503 from the server";
  write_atomically(path, serialize_queue_record(r));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if ((argc >= 3 && mode == "grow") || (argc >= 4 && mode == "many")) {
      const auto state_dir = coding_agents_state_dir();
      const std::string session_id = argv[2];
      const std::size_t per_capture = mode == "many" ? std::strtoul(argv[3], nullptr, 10) : 1;
      CapturedSession s;
      s.session_id = session_id;
      const auto known = read_watermark(watermark_paths(state_dir, "claude", session_id).watermark).captured_turn_ids;
      const std::size_t start = known ? known->size() : 0;
      for (std::size_t i = 0; i < start; ++i) s.turns.push_back(turn(i));
      for (;;) {
        for (std::size_t k = 0; k < per_capture; ++k) s.turns.push_back(turn(s.turns.size()));
        capture(s);
        rewrite(state_dir);
      }
    }
    if (argc >= 4 && mode == "once") {
      CapturedSession s;
      s.session_id = argv[2];
      const std::size_t turns = std::strtoul(argv[3], nullptr, 10);
      for (std::size_t i = 0; i < turns; ++i) s.turns.push_back(turn(i));
      capture(s);
      return 0;
    }
    if (argc >= 4 && mode == "same") {
      const std::size_t turns = std::strtoul(argv[3], nullptr, 10);
      CapturedSession s;
      s.session_id = argv[2];
      for (std::size_t i = 0; i < turns; ++i) {
        s.turns.push_back(turn(i));
        capture(s, std::chrono::seconds(60));
      }
      return 0;
    }
    std::fprintf(stderr, "usage: capture_worker grow <session> | many <session> <n> | same|once <session> <turns>\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture_worker: %s\n", base::format_exception(e).c_str());
    return 1;
  }
}
