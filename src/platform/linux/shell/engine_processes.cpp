#include "platform/linux/shell/engine_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/process_tree.hpp"

namespace torvel::platform::gtk {
namespace {

// The kernel's short names of the engine's programs ("WebKitWebProcess", "WebKitNetworkProcess",
// cut to 15 characters) and of the sandbox it may run them in.
bool is_engine_process(std::string_view name) {
  return name.starts_with("WebKit") || name == "bwrap" || name == "xdg-dbus-proxy";
}

}  // namespace

void end_engine_processes(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pid_t> tree;
  for (const auto& child : base::child_processes(::getpid()))
    if (is_engine_process(child.name)) tree.push_back(child.pid);
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& below : base::child_processes(tree[i])) tree.push_back(below.pid);
  // Parents first, so that none starts another helper once its children are counted.
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  for (pid_t pid : tree) base::wait_for_process_end(pid, deadline);
}

}  // namespace torvel::platform::gtk
