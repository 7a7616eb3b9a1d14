#include "app_process.hpp"

#include <utility>
#include <vector>

namespace torvel::test {

pid_t launch_app(const std::filesystem::path& exe, const std::filesystem::path& home, const std::string& display,
                 const std::string& path) {
  std::vector<std::string> env = app_env(home, display);
  for (auto& e : env)
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + path;
  return spawn_app(exe, std::move(env), home / "app.log");
}

}  // namespace torvel::test
