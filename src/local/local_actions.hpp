#pragma once
// The local stack's actions (start, stop, restart, reset): the one entry point that starts them,
// their step lists and progress, and the Docker operations several parts share (is Docker
// running, compose commands of the stack, taking the project down, removing agent containers).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/docker_runner.hpp"
#include "local/local_stack.hpp"

namespace torvel::local {

inline constexpr std::string_view kComposeProject = "torvel-local";
inline constexpr std::string_view kComposeFile = "docker-compose.desktop.yml";
inline constexpr std::string_view kEnvFile = ".env";
inline constexpr std::string_view kAccountMarker = ".account-pending";

// How an action (or a part of one) ended.
struct ActionEnd {
  LocalStackStatus status;
  bool failed = false;
};

// One line of the uninstall's report: what was done and, when it failed, why.
struct UninstallStep {
  std::string text;
  std::optional<std::string> error;
};

std::vector<LocalStep> start_steps(bool account_pending, bool has_archive);
std::vector<LocalStep> action_steps(LocalAction action, bool account_pending, bool has_archive);
// The stack folder has no `.env`, or it has the marker `.account-pending`.
bool account_pending(const LocalStack& stack);

// Starts `action` on the stack's action thread unless an action runs (the status is Working);
// the check and the change to Working("Starting…") are one hold of the status lock.
bool start_local_action(LocalStack& stack, LocalAction action);
// Runs one action to its end and sets its final status (its debug text also goes to the log).
void local_stack_task(LocalStack& stack, LocalAction action);

// Moves the progress forward to the next occurrence of `step` (never back) and makes `text` the
// Working text; the image-loading step switches the image counter on.
void set_local_progress(LocalStack& stack, LocalStep step, std::string_view text);
void set_local_working(LocalStack& stack, std::string text);
// One more image loaded, up to the total, while the images load.
void count_loaded_image(LocalStack& stack);

struct DockerCheck {
  bool running = false;
  std::string text;  // the last check's output when not running
};
// Is Docker answering; when not, starts the desktop application where there is one and checks
// every 2 s for 120 s.
DockerCheck start_docker_desktop(const std::filesystem::path& docker, LocalStack& stack);

ActionEnd stop_local_stack(LocalStack& stack);

// `docker compose -p torvel-local -f {stack}/docker-compose.desktop.yml {args}` in the stack
// folder with TORVEL_SERVER_IMAGE, TORVEL_LOCAL_PORT and TORVEL_PLATFORM; not quiet.
CommandOutcome run_compose(LocalStack& stack, const std::filesystem::path& docker, std::vector<std::string> args,
                           const std::string& image);
// run_compose with the stack's server image ("unset" without one).
CommandOutcome run_compose_for_stack(LocalStack& stack, const std::filesystem::path& docker,
                                     std::vector<std::string> args);
// `docker compose -p torvel-local down --remove-orphans [--volumes]` run in "/", by the project's
// name alone; the failure text, or nothing.
std::optional<std::string> compose_down(const std::filesystem::path& docker, LocalStack& stack, bool volumes);
// Removes the containers the local server started for its agents; no line when there were none.
std::optional<UninstallStep> remove_agent_containers(const std::filesystem::path& docker, LocalStack& stack);

// Its metadata can be read.
bool path_present(const std::filesystem::path& path);

// The operating system's error text of a failure ("Not a directory (os error 20)"), else its chain.
std::string os_error_text(const std::exception& e);

}  // namespace torvel::local
