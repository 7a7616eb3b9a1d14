/*
 * Runs the start, stop, restart and reset actions of the local stack and keeps its status and step
 * list current. start_local_action claims the stack by setting kWorking, plans the steps and
 * launches local_stack_task, which runs the action and stores the final status. On the way, the
 * actions report through set_local_progress, which moves along the planned steps, so the plan and
 * the reports must name steps in the same order. Docker itself is reached through
 * run_command_output, whose failure text ends up in the status.
 */
#include "local/local_actions.hpp"

#include <algorithm>
#include <cctype>

#include "base/error.hpp"
#include "base/files.hpp"
#include "local/start_sequence.hpp"

namespace torvel::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t archive_images(const LocalStack& stack) {
  return stack.delivered_images() ? stack.delivered_images()->bundle.images.size() : 0;
}

std::vector<std::string> split_white_space(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The failed flag is what local_stack_task reads to decide whether a restart goes on; it does not
// look at the state for that.
ActionEnd end(LocalStackState state, std::string text = {}, bool failed = false) {
  return {LocalStackStatus::with(state, std::move(text)), failed};
}

// Deletes from the outside in, containers, then volumes, then settings files, and finishes with a
// normal start. The first failure ends the reset, and what was deleted until then stays deleted.
ActionEnd reset_local_stack(LocalStack& stack) {
  set_local_progress(stack, LocalStep::kCheckDocker, "Looking for Docker…");
  auto docker = find_stack_docker(stack);
  if (!docker) return end(LocalStackState::kNoDocker, {}, true);
  DockerCheck check = start_docker_desktop(*docker, stack);
  if (!check.running) return end(LocalStackState::kDockerNotRunning, check.text, true);
  set_local_progress(stack, LocalStep::kDeleteData, "Deleting Torvel’s data on this computer…");
  // Agents go before compose_down because Docker refuses to remove a network that still has
  // running containers attached. Finding no agents is no error.
  if (auto line = remove_agent_containers(*docker, stack); line && line->error)
    return end(LocalStackState::kFailed, line->text + " failed: " + *line->error, true);
  if (auto error = compose_down(*docker, stack, true))
    return end(LocalStackState::kFailed, "Deleting the local server’s data failed: " + *error, true);
  // account_pending looks at these two files. They go only after the data is deleted, so a failed
  // compose_down leaves the settings in place.
  for (std::string_view name : {kEnvFile, kAccountMarker}) {
    const fs::path path = stack.stack_dir() / name;
    try {
      base::remove_file_if_exists(path);
    } catch (const std::exception& e) {
      return end(LocalStackState::kFailed, "Couldn’t delete " + path.string() + ": " + os_error_text(e), true);
    }
  }
  stack.set_pending_account(std::nullopt);
  stack.set_pending_signin(std::nullopt);
  stack.push_log("Deleted the local server’s data and settings.");
  return start_local_stack(stack);
}

}  // namespace

// Follows links, so a dangling link counts as absent, as does a path whose status cannot be read.
bool path_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

std::string os_error_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const base::Error*>(&e)) {
    // The system's message alone, without the context that the error chain would add.
    if (err->os_error() != 0) return base::Error::os(err->os_error()).message();
    return err->format_chain();
  }
  return e.what();
}

// Without account or archive the plan has four steps; with both it has seven, the account steps
// lying on either side of the service start.
std::vector<LocalStep> start_steps(bool account_pending, bool has_archive) {
  std::vector<LocalStep> steps = {LocalStep::kCheckDocker, LocalStep::kPrepare};
  if (has_archive) steps.push_back(LocalStep::kLoadImages);
  if (account_pending) steps.push_back(LocalStep::kAdminAccount);
  steps.push_back(LocalStep::kStartServices);
  steps.push_back(LocalStep::kWaitForServer);
  if (account_pending) steps.push_back(LocalStep::kSetPassword);
  return steps;
}

std::vector<LocalStep> action_steps(LocalAction action, bool account_pending, bool has_archive) {
  std::vector<LocalStep> steps;
  switch (action) {
    case LocalAction::kStart: return start_steps(account_pending, has_archive);
    case LocalAction::kStop: return {LocalStep::kStop};
    case LocalAction::kRestart:
      steps = {LocalStep::kStop};
      break;
    case LocalAction::kReset:
      steps = {LocalStep::kCheckDocker, LocalStep::kDeleteData};
      // A reset deletes the files that account_pending checks, so the start that follows has to
      // set up the account whatever they say now.
      account_pending = true;
      break;
  }
  auto rest = start_steps(account_pending, has_archive);
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// Setup counts as done only when the settings file exists and the marker is gone.
bool account_pending(const LocalStack& stack) {
  return !path_present(stack.stack_dir() / kEnvFile) || path_present(stack.stack_dir() / kAccountMarker);
}

bool start_local_action(LocalStack& stack, LocalAction action) {
  const bool started = stack.with_status([](LocalStackStatus& status) {
    // The check and the switch to kWorking share one with_status call. A caller that finds
    // kWorking gets false and leaves the running action's status and progress alone.
    if (status.state == LocalStackState::kWorking) return false;
    status = LocalStackStatus::with(LocalStackState::kWorking, "Starting…");
    return true;
  });
  if (!started) return false;
  auto steps = action_steps(action, account_pending(stack), stack.delivered_images().has_value());
  const auto now = stack.now();
  stack.with_progress([&](std::optional<LocalProgress>& progress) {
    progress = LocalProgress{std::move(steps), 0, now, std::nullopt};
  });
  // The task captures the stack by reference, so the stack must outlive it.
  return stack.launch([&stack, action] { local_stack_task(stack, action); });
}

void local_stack_task(LocalStack& stack, LocalAction action) {
  ActionEnd result;
  try {
    switch (action) {
      case LocalAction::kStart: result = start_local_stack(stack); break;
      case LocalAction::kStop: result = stop_local_stack(stack); break;
      case LocalAction::kRestart:
        result = stop_local_stack(stack);
        // A failed stop skips the start, and its result becomes the final status.
        if (!result.failed) result = start_local_stack(stack);
        break;
      case LocalAction::kReset: result = reset_local_stack(stack); break;
    }
  } catch (const ActionStopped&) {
    return;  // the application is closing
  } catch (const std::exception& e) {
    result = end(LocalStackState::kFailed, os_error_text(e), true);
  }
  // Logged first, because the next line moves the status out of the result.
  stack.push_log(result.status.debug_text());
  stack.set_status(std::move(result.status));
}

void set_local_progress(LocalStack& stack, LocalStep step, std::string_view text) {
  const auto now = stack.now();
  const std::size_t total = archive_images(stack);
  const bool has_archive = stack.delivered_images().has_value();
  stack.with_progress([&](std::optional<LocalProgress>& progress) {
    if (!progress) return;
    auto& steps = progress->steps;
    // Searching forward from the current step tells repeated steps apart. In a reset, kCheckDocker
    // is at index 0 and again at index 2; once kDeleteData has set current to 1, the next
    // kCheckDocker report lands on 2. The min keeps the start of the search within the list.
    auto it = std::find(steps.begin() + static_cast<std::ptrdiff_t>(std::min(progress->current, steps.size())),
                        steps.end(), step);
    // A step missing from the rest of the plan leaves the progress as it is; the status text below
    // still changes.
    if (it == steps.end()) return;
    progress->current = static_cast<std::size_t>(it - steps.begin());
    progress->started = now;
    // The image count belongs to the loading step alone, and entering that step starts it again
    // from zero.
    progress->images.reset();
    if (step == LocalStep::kLoadImages && has_archive) progress->images = ImageCount{0, total};
  });
  set_local_working(stack, std::string(text));
}

void set_local_working(LocalStack& stack, std::string text) {
  stack.push_log(text);
  stack.set_status(LocalStackStatus::with(LocalStackState::kWorking, std::move(text)));
}

// Called for output lines of any command, so it counts only while kLoadImages is the current step
// and a count exists.
void count_loaded_image(LocalStack& stack) {
  stack.with_progress([](std::optional<LocalProgress>& progress) {
    if (!progress || progress->current >= progress->steps.size()) return;
    if (progress->steps[progress->current] != LocalStep::kLoadImages || !progress->images) return;
    auto& count = *progress->images;
    // Capped at the manifest's number, so extra "Loaded image" lines cannot push the count past
    // the total.
    if (count.loaded < count.total) ++count.loaded;
  });
}

DockerCheck start_docker_desktop(const std::filesystem::path& docker, LocalStack& stack) {
  auto check = [&] {
    // Quiet, so that repeated polling does not fill the output log.
    return run_command_output(docker_command(stack, docker, {"info", "--format", "{{.ServerVersion}}"}), stack, true);
  };
  CommandOutcome first = check();
  if (first.ok) return {true, {}};
  const auto& starter = stack.system().start_docker_desktop;
  // With no starter, or one that returns false, waiting is pointless and the first check's text is
  // the answer.
  if (!starter || !starter()) return {false, first.text};
  set_local_working(stack, "Starting Docker…");
  const auto deadline = stack.now() + 120s;
  for (;;) {
    stack.sleep_for(2s);
    CommandOutcome again = check();
    if (again.ok) return {true, {}};
    // The deadline is looked at only after a failed check, so a Docker that answers during a slow
    // last check still counts as running.
    if (stack.now() > deadline) return {false, again.text};
  }
}

ActionEnd stop_local_stack(LocalStack& stack) {
  set_local_progress(stack, LocalStep::kStop, "Stopping…");
  auto docker = find_stack_docker(stack);
  if (!docker) return end(LocalStackState::kNoDocker, {}, true);
  CommandOutcome out = run_compose_for_stack(stack, *docker, {"stop"});
  if (out.ok) return end(LocalStackState::kStopped);
  return end(LocalStackState::kFailed, "Stopping failed: " + out.text, true);
}

CommandOutcome run_compose(LocalStack& stack, const std::filesystem::path& docker, std::vector<std::string> args,
                           const std::string& image) {
  // The project and file options belong to compose itself, so they come before the subcommand in
  // args.
  std::vector<std::string> full = {"compose", "-p", std::string(kComposeProject), "-f",
                                   (stack.stack_dir() / kComposeFile).string()};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  base::Command command = docker_command(stack, docker, std::move(full));
  command.cwd = stack.stack_dir();
  command.set_env("TORVEL_SERVER_IMAGE", image);
  command.set_env("TORVEL_LOCAL_PORT", std::to_string(stack.port()));
  command.set_env("TORVEL_PLATFORM", "linux/amd64");
  return run_command_output(command, stack, false);
}

CommandOutcome run_compose_for_stack(LocalStack& stack, const std::filesystem::path& docker,
                                     std::vector<std::string> args) {
  // Commands such as stop run no new image, so a placeholder stands in when no server image is
  // known and the variable is not empty.
  const std::string image = stack.server_image().empty() ? "unset" : stack.server_image();
  return run_compose(stack, docker, std::move(args), image);
}

// Passes no compose file: compose finds the project by its name, so this does not depend on the
// file in the stack folder.
std::optional<std::string> compose_down(const std::filesystem::path& docker, LocalStack& stack, bool volumes) {
  std::vector<std::string> args = {"compose", "-p", std::string(kComposeProject), "down", "--remove-orphans"};
  // Without this option compose keeps the named volumes and the data in them.
  if (volumes) args.emplace_back("--volumes");
  base::Command command = docker_command(stack, docker, std::move(args));
  // Not a shared temp folder: compose would read a compose file or `.env` planted there.
  command.cwd = "/";
  CommandOutcome out = run_command_output(command, stack, false);
  if (out.ok) return std::nullopt;
  return out.text;
}

std::optional<UninstallStep> remove_agent_containers(const std::filesystem::path& docker, LocalStack& stack) {
  // The -a option includes stopped containers, and a container must match both filters, network
  // and name, to be listed.
  CommandOutcome listed = run_command_output(
      docker_command(stack, docker,
                     {"ps", "-aq", "--filter", "network=" + std::string(kComposeProject), "--filter", "name=torvel-agent-"}),
      stack, true);
  const auto ids = split_white_space(listed.ok ? listed.text : std::string());
  // docker rm needs at least one container, so an empty list ends here.
  if (ids.empty()) return std::nullopt;
  std::vector<std::string> args = {"rm", "-f"};
  args.insert(args.end(), ids.begin(), ids.end());
  CommandOutcome removed = run_command_output(docker_command(stack, docker, std::move(args)), stack, true);
  // The number is of containers found. When the removal fails, the same text is kept and the error
  // is set beside it.
  UninstallStep step{"Removed the " + std::to_string(ids.size()) + " agent(s) the local server ran", std::nullopt};
  if (!removed.ok) step.error = removed.text;
  return step;
}

}  // namespace torvel::local
