#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "app/modes/modes.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/agents/hook_hub.hpp"
#include "coding_agents/capture/capture.hpp"

namespace torvel::app::modes {

namespace {

constexpr auto kReportTime = std::chrono::seconds(9);

std::string read_standard_input() {
  std::string text;
  char buf[65536];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(stdin)) throw base::Error::from_errno("failed to read standard input", errno);
  if (!base::is_valid_utf8(text)) throw base::Error("stream did not contain valid UTF-8");
  return text;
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
      sessions = claude::read_claude_hook_sessions(payload, hook, deadline);
    } else {
      sessions.push_back({coding_agents::agents::capture_hook_payload(kind, payload, deadline), std::nullopt});
    }

    std::optional<base::Error> first_error;
    bool queued = false;
    for (claude::SessionRead& item : sessions) {
      try {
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

    if (queued) start_agents_sync(platform::system_app_location());
    if (first_error) return fail(*first_error);
    return 0;
  } catch (const std::exception& e) {
    return fail(e);
  }
}

}  // namespace torvel::app::modes
