#pragma once
// The local stack's pages: its state with the progress of the running action and the start, stop
// and restart buttons (and the action post), the logs page, the reset page with its post and
// state, and the one-time sign-in that turns the start's sign-in into the window's cookie.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local/local_stack.hpp"
#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

enum class StageState { kDone = 0, kCurrent = 1, kFailed = 2, kUpcoming = 3 };

struct LocalProgressView {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> count;  // done, total
  std::vector<std::pair<local::LocalStep, StageState>> stages;
  std::chrono::nanoseconds elapsed{0};
  double fraction = 0;
};

// Nothing while no action ran or after one ended well (NotStarted, Ready, Stopped).
std::optional<LocalProgressView> local_progress_view(const local::LocalStack& stack);
std::string render_progress_block(const LocalProgressView& view, const std::optional<std::string>& status_text);
// "59 s", "1 min 1 s".
std::string elapsed_text(std::chrono::nanoseconds elapsed);
// The step's label in the step list ("Check Docker", …).
std::string_view local_step_label(local::LocalStep step);

void local_page(const ServerState& state, Request&& request, Reply reply);
void local_action_handler(const ServerState& state, Request&& request, Reply reply);
void local_logs_page(const ServerState& state, Request&& request, Reply reply);
void local_reset_page(const ServerState& state, Request&& request, Reply reply);
void local_reset(const ServerState& state, Request&& request, Reply reply);
void local_reset_state(const ServerState& state, Request&& request, Reply reply);
void local_signin(const ServerState& state, Request&& request, Reply reply);

// Terminal escape sequences removed: ESC "[" up to its final letter, ESC and the next character.
std::string strip_terminal_escapes(std::string_view text);

}  // namespace torvel::server
