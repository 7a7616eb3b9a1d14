/*
 * Launches the application for window tests and ends it afterwards; SetUp starts only the X
 * server, leaving the launch to the test.
 */
#include "app_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <utility>
#include <vector>

namespace torvel::test {

pid_t launch_app(const std::filesystem::path& exe, const std::filesystem::path& home, const std::string& display,
                 const std::string& path) {
  std::vector<std::string> env = app_env(home, display);
  // Replaces an existing entry only; nothing is added if app_env gives no PATH.
  for (auto& e : env)
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + path;
  return spawn_app(exe, std::move(env), home / "app.log");
}

void AppOnXServer::SetUp() {
  const std::filesystem::path module = std::filesystem::path(TORVEL_EXE).parent_path() / "torvel-desktop-shell.so";
  if (!XSession::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
  if (!std::filesystem::exists(module)) GTEST_SKIP() << "WebKitGTK is not installed: " << module << " was not built";
  x_ = std::make_unique<XSession>();
}

void AppOnXServer::TearDown() {
  // Still -1 when nothing was launched, and kill(-1) would signal every process it may.
  if (app_ > 0) {
    ::kill(app_, SIGTERM);
    ::waitpid(app_, nullptr, 0);
  }
}

}  // namespace torvel::test
