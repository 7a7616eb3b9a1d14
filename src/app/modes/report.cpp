/*
 * Takes one hook payload from standard input, turns it into sessions with the reader for its agent
 * kind, captures their turns and, when any were queued, starts a detached process to send them. A
 * single deadline, set before the input is read, is handed on to the Claude and hook readers and
 * to every capture. The Claude and OpenCode readers also get a callback that tells them which
 * turns were captured before. A session that fails does not stop the ones after it, but the first
 * failure decides the exit status.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/modes/modes.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/agents/hook_hub.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"
#include "coding_agents/capture/capture.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/capture/watermark.hpp"

namespace torvel::app::modes {

namespace {

constexpr auto kReportTime = std::chrono::seconds(9);

std::string read_standard_input() {
  std::string text;
  char buf[65536];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    text.append(buf, n);
    // A short count means end of input or a read error, told apart by `ferror` below. Input of
    // exactly 65536 bytes takes a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(stdin)) throw base::Error::from_errno("failed to read standard input", errno);
  if (!base::is_valid_utf8(text)) throw base::Error("stream did not contain valid UTF-8");
  return text;
}

// Together with `std::equal_to<>`, lets the set be searched by `string_view` without building a
// string for each lookup.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

// The turns each session's watermark lists as captured, read once per session: on a long
// session every turn but the last is there, and the reading leaves out their tool values.
// Anything unreadable counts as nothing captured, so the reading is whole.
coding_agents::agents::claude::CapturedTurns captured_in_watermarks(coding_agents::AgentKind kind) {
  // Held by shared pointer so that copies of the returned callback use one cache, and so that its
  // const call operator can still add to it.
  auto sessions = std::make_shared<std::map<std::string, IdSet, std::less<>>>();
  return [sessions, agent = std::string(coding_agents::agent_id(kind))](std::string_view session_id,
                                                                         std::string_view turn_id) {
    auto it = sessions->find(session_id);
    if (it == sessions->end()) {
      IdSet ids;
      try {
        const auto paths = coding_agents::watermark_paths(coding_agents::coding_agents_state_dir(), agent, session_id);
        coding_agents::Watermark w = coding_agents::read_watermark(paths.watermark);
        coding_agents::upgrade_watermark(w);  // as the capture reads it
        for (std::string& id : *w.captured_turn_ids) ids.insert(std::move(id));
      } catch (const std::exception&) {
        // Drops ids inserted before the failure. The empty set is still cached below, so an
        // unreadable watermark is not tried again for each turn.
        ids.clear();
      }
      it = sessions->emplace(std::string(session_id), std::move(ids)).first;
    }
    return it->second.contains(turn_id);
  };
}

}  // namespace

void start_agents_sync(const platform::AppLocation& location) {
  base::Command command;
  command.program = location.current_exe();
  command.args = {"agents", "sync"};
  base::spawn_detached(command);
}

int report_mode(coding_agents::AgentKind kind) {
  namespace claude = coding_agents::agents::claude;
  try {
    const auto deadline = std::chrono::steady_clock::now() + kReportTime;
    const std::string payload = read_standard_input();

    std::vector<claude::SessionRead> sessions;
    if (kind == coding_agents::AgentKind::Claude) {
      claude::HookPayload hook = claude::parse_claude_hook(payload);
      sessions = claude::read_claude_hook_sessions(payload, hook, deadline, {}, captured_in_watermarks(kind));
    } else if (kind == coding_agents::AgentKind::OpenCode) {
      // The plugin sends the whole session at every turn's end: it is read where it lies, and the
      // turns taken before come without their tool states.
      sessions.push_back({coding_agents::agents::opencode::parse_opencode_session(
                              payload, payload.capacity() - payload.size(), captured_in_watermarks(kind)),
                          std::nullopt});
    } else {
      sessions.push_back({coding_agents::agents::capture_hook_payload(kind, payload, deadline), std::nullopt});
    }

    std::optional<base::Error> first_error;
    bool queued = false;
    for (claude::SessionRead& item : sessions) {
      try {
        // Thrown here so that a session that could not be read is reported like one that could not
        // be captured; `session` is dereferenced only when there is no error.
        if (item.error) throw *item.error;
        coding_agents::CaptureOutcome outcome =
            coding_agents::capture_session_turns(kind, std::move(*item.session), deadline, false);
        if (!outcome.queued.empty()) queued = true;
      } catch (const std::exception& e) {
        base::Error err = base::Error::from_exception(e);
        coding_agents::print_report_line("capture failed: " + err.format_chain());
        if (!first_error) first_error = std::move(err);
      }
    }

    // Comes before the error return: turns queued from the other sessions are sent even when one
    // session failed.
    if (queued) start_agents_sync(platform::system_app_location());
    if (first_error) return fail(*first_error);
    return 0;
  } catch (const std::exception& e) {
    return fail(e);
  }
}

}  // namespace torvel::app::modes
