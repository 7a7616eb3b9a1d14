// Entry points of the desktop shell module, found by the loader with dlsym.

#include <exception>

#include "base/error.hpp"
#include "platform/linux/shell/gtk_shell.hpp"
#include "platform/shell_loader.hpp"

extern "C" {

__attribute__((visibility("default"))) int torvel_shell_interface_version() {
  return torvel::platform::kShellInterfaceVersion;
}

__attribute__((visibility("default"))) torvel::platform::Shell* torvel_shell_create(
    const torvel::platform::ShellConfig* config, std::string* error) {
  try {
    return new torvel::platform::gtk::GtkShell(*config);
  } catch (const std::exception& e) {
    *error = torvel::base::format_exception(e);
    return nullptr;
  }
}

}  // extern "C"
