/*
 * Locates the module beside the executable, maps it, checks that it is a shell of the expected
 * interface version and asks it for a Shell. The order matters: create reads a ShellConfig through
 * a pointer, so both sides must agree on the version before it is called.
 */
#include "platform/shell_loader.hpp"

#include <dlfcn.h>

#include <string>

#include "base/error.hpp"

namespace torvel::platform {

std::filesystem::path shell_module_path(const std::filesystem::path& executable) {
  // `executable` needs a folder part: a bare name would give a path without a slash, which dlopen
  // looks up in the library search path.
  return executable.parent_path() / kShellModuleName;
}

std::unique_ptr<Shell> load_shell(const std::filesystem::path& module, const ShellConfig& config) {
  const std::string context = "failed to load the desktop shell " + module.string();
  // The module is never unloaded: the toolkit keeps threads and handlers that point into it.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw base::Error(why != nullptr ? why : "unknown error").wrap(context);
  }
  auto version = reinterpret_cast<decltype(&torvel_shell_interface_version)>(
      ::dlsym(handle, "torvel_shell_interface_version"));
  auto create = reinterpret_cast<decltype(&torvel_shell_create)>(::dlsym(handle, "torvel_shell_create"));
  if (version == nullptr || create == nullptr) throw base::Error("not a desktop shell module").wrap(context);
  if (version() != kShellInterfaceVersion) {
    throw base::Error("interface version " + std::to_string(version()) + ", expected " +
                      std::to_string(kShellInterfaceVersion))
        .wrap(context);
  }
  std::string error;
  Shell* shell = create(&config, &error);
  if (shell == nullptr) throw base::Error(error).wrap("failed to start the desktop shell");
  return std::unique_ptr<Shell>(shell);
}

}  // namespace torvel::platform
