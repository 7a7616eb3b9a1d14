#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/crash_reports.hpp"
#include "app/desktop_setup.hpp"
#include "app/modes/modes.hpp"
#include "base/error.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell_loader.hpp"
#include "platform/single_instance.hpp"
#include "ui_assets/app_context.hpp"

namespace torvel::app::modes {
namespace {

// Reaches the running application from the single-instance guard's thread. A launch that
// arrives while the application is still being set up is handed over once it exists.
struct SecondLaunchTarget {
  std::mutex mutex;
  DesktopApp* app = nullptr;
  bool pending = false;

  void set(DesktopApp* a) {
    std::lock_guard lock(mutex);
    app = a;
    if (app && pending) app->reveal().on_second_instance();
    pending = false;
  }
  void launched() {
    std::lock_guard lock(mutex);
    if (app) app->reveal().on_second_instance();
    else pending = true;
  }
};

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// `uninstalled`: the data folders an uninstall deleted while the app ran.
int run_desktop(const ui_assets::GeneratedContext& context, std::optional<uninstall::DataFolders>& uninstalled) {
  const auto& config = context.config;
  auto roaming = platform::system_known_folders().roaming_app_data();
  if (!roaming) throw base::Error("the application data folder cannot be named (set HOME or XDG_CONFIG_HOME)");
  const std::filesystem::path app_data = *roaming / config.identifier;

  SecondLaunchTarget target;
  const platform::LaunchRequest self{{}, current_dir()};
  auto guard = platform::SingleInstanceGuard::acquire(platform::single_instance_dir(app_data), config.identifier, self,
                                                      [&target](platform::LaunchRequest) { target.launched(); });
  if (!guard) return 0;  // the running instance took this launch over

  const auto exe = platform::system_app_location().current_exe();
  platform::ShellConfig shell_config{config.identifier, config.product_name, app_data, exe, {}};
  auto shell = platform::load_shell(platform::shell_module_path(exe), shell_config);

  DesktopSystem system;
  system.crash_report_endpoint = config.crash_report_endpoint;
  DesktopApp app(*shell, config.identifier, config.product_name, std::move(system));
  setup_app(app);
  target.set(&app);
  start_crash_report_sending();  // the records of earlier runs, on a thread of its own
  const int code = shell->run([&app](platform::RunEvent& event) { on_run_event(app, event); });
  stop_crash_report_sending();
  target.set(nullptr);
  uninstalled = app.take_delete_after_exit();
  return code;
}

}  // namespace

int desktop_mode(SetupMode setup, const ui_assets::GeneratedContext& context) {
  // Before the shell module is loaded: no display, no GTK, no single-instance guard.
  if (setup != SetupMode::Desktop) {
    try {
      return uninstall_mode(setup == SetupMode::UninstallDeleteData, context);
    } catch (const std::exception& e) {
      return fail(e);
    }
  }
  try {
    std::optional<uninstall::DataFolders> uninstalled;
    const int code = run_desktop(context, uninstalled);
    // The web engine has ended with the shell: what it wrote after the uninstall goes too.
    if (uninstalled) uninstall::delete_data_folders(*uninstalled);
    return code;
  } catch (const base::Error& e) {
    return fail(e.wrap("error while starting Torvel"));
  } catch (const std::exception& e) {
    return fail(base::Error(base::format_exception(e)).wrap("error while starting Torvel"));
  }
}

}  // namespace torvel::app::modes
