/*
 * Collects the folders, the command-line tool's path, the local stack and the routing restore into
 * one set of inputs, runs the uninstall steps on them and turns the results into printed lines and
 * an exit status. A resource or roaming data folder that cannot be found is passed on as absent
 * instead of ending the run.
 */
#include <cstdio>

#include "app/desktop_setup.hpp"
#include "app/modes/modes.hpp"
#include "app/settings.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "platform/app_location.hpp"
#include "platform/known_folders.hpp"
#include "server/pages/uninstall_pages.hpp"
#include "ui_assets/app_context.hpp"
#include "uninstall/local_stack_removal.hpp"

namespace torvel::app::modes {

namespace {

std::optional<std::filesystem::path> resource_dir() {
  try {
    return platform::system_app_location().resource_dir();
  } catch (const std::exception&) {
    // A failed lookup becomes an empty value, so the remaining steps still run.
    return std::nullopt;
  }
}

void print_line(const uninstall::UninstallStep& step) {
  std::string line = step.error ? "failed  " + step.text + ": " + *step.error : "done    " + step.text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Runs the uninstall steps without a display or the single-instance guard (the app may be open)
// and prints one line per step.
int uninstall_mode(bool delete_data, const ui_assets::GeneratedContext& context) {
  const std::string& identifier = context.config.identifier;
  const DesktopConfig config = load_desktop_config(desktop_config_path(identifier));
  std::optional<std::filesystem::path> app_data;
  if (auto roaming = platform::system_known_folders().roaming_app_data()) app_data = *roaming / identifier;
  const auto resources = resource_dir();
  // Nothing is started on this stack: it only names the folder and the images to remove.
  auto stack = new_local_stack(app_data, resources.value_or(std::filesystem::path()), local::process_env,
                               config.local_port, [](std::uint16_t) {});
  // Set before the routing restore is made and the steps run, so that any state directory looked
  // up from here on is the one under this application's data.
  if (app_data) coding_agents::set_state_dir_override(*app_data / "coding-agents");

  uninstall::UninstallInputs inputs;
  inputs.cli_tool = resource_cli_path(resources);
  inputs.cli_install_dir = platform::system_known_folders().user_bin();
  inputs.data_dirs = data_dirs(identifier);
  inputs.data_dir_names = data_dir_names(identifier);
  inputs.routing_restore = server::desktop_routing_restore();
  inputs.delete_data = delete_data;
  // Declared outside the `if` because `inputs` keeps only a pointer to it: it must live until the
  // steps have run.
  std::optional<uninstall::DockerStackRemoval> removal;
  if (stack) inputs.local_stack = &removal.emplace(*stack);

  bool failed = false;
  for (const auto& step : uninstall::run_uninstall_steps(inputs)) {
    print_line(step);
    // One failed step is enough for status 1; later results are still printed.
    failed = failed || step.error.has_value();
  }
  return failed ? 1 : 0;
}

}  // namespace torvel::app::modes
