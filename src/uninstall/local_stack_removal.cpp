/*
 * Takes the local stack out of Docker in stages, agents' containers, then the compose project,
 * then the images, and gives back one report line per finding. A missing or stopped Docker ends
 * the run before anything is removed.
 */
#include "uninstall/local_stack_removal.hpp"

#include "local/docker_runner.hpp"
#include "local/local_actions.hpp"

namespace torvel::uninstall {

std::vector<UninstallStep> DockerStackRemoval::remove(bool delete_data) {
  std::vector<UninstallStep> lines;
  try {
    const auto docker = local::find_stack_docker(stack_);
    // Counts as done, not failed: the line carries no error.
    if (!docker) return {{"Docker isn’t installed, so there was no local server to remove", std::nullopt}};
    const auto check = local::start_docker_desktop(*docker, stack_);
    if (!check.running)
      return {{"Removing the local server (Docker isn’t running; start it and uninstall again)", check.text}};
    if (auto line = local::remove_agent_containers(*docker, stack_)) lines.push_back(std::move(*line));
    // An error here lands on the line below and doesn't end the run, so the images are still
    // tried.
    auto error = local::compose_down(*docker, stack_, delete_data);
    lines.push_back({delete_data ? "Removed the local server and deleted its data"
                                 : "Removed the local server (its data is kept for a reinstall)",
                     std::move(error)});
    // Comes after the containers are gone, since Docker refuses an unforced rmi while a container
    // uses the image. With one of five still in use, the line says 4 of the 5.
    if (const auto& delivered = stack_.delivered_images()) {
      const auto& images = delivered->bundle.images;
      std::size_t removed = 0;
      // No force: an image another container still uses stays, and is simply not counted.
      for (const auto& image : images)
        if (local::run_command_output(local::docker_command(stack_, *docker, {"rmi", image}), stack_, true).ok) ++removed;
      lines.push_back({"Removed " + std::to_string(removed) + " of the " + std::to_string(images.size()) +
                           " images the app loaded (images other containers use stay)",
                       std::nullopt});
    }
  } catch (const local::ActionStopped&) {
    // The app is closing: what ran so far is reported.
  }
  return lines;
}

}  // namespace torvel::uninstall
