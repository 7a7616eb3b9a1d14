#pragma once
// Loads the desktop shell module. Only desktop mode calls this, so the console modes never map
// the toolkit or the web engine.

#include <filesystem>
#include <memory>

#include "platform/shell.hpp"

namespace torvel::platform {

// The module's file name; the build puts it beside the executable.
inline constexpr const char* kShellModuleName = "torvel-desktop-shell.so";
// The interface version both sides are compiled against; a module of another version is refused.
inline constexpr int kShellInterfaceVersion = 2;

// The module beside `executable`.
std::filesystem::path shell_module_path(const std::filesystem::path& executable);

// Loads the module (once per process) and builds its shell, which starts the toolkit.
// Throws base::Error when the module is missing or foreign, or the toolkit cannot start
// (no display).
std::unique_ptr<Shell> load_shell(const std::filesystem::path& module, const ShellConfig& config);

}  // namespace torvel::platform

// The module's entry points (C linkage so dlsym finds them by name).
extern "C" {
int torvel_shell_interface_version();
// Returns a new shell, or null with `*error` set.
torvel::platform::Shell* torvel_shell_create(const torvel::platform::ShellConfig* config, std::string* error);
}
