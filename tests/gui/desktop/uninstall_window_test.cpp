// Uninstalling from the real window: Server → Uninstall Torvel… lists the connected agents, the
// user keeps the local server's data and confirms, the report shows, and the app quits by itself
// about 8 s later. Nothing but the kept `local-stack` folder is left of the data folders once it
// has exited: it ends its web engine first. Screenshots go to gui-artifacts/uninstall.

#include <sys/stat.h>

#include "base/process_tree.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "desktop_fixture.hpp"
#include "support/connected_agent.hpp"
#include "support/fake_docker/fake_docker.hpp"

namespace torvel::app {
namespace {

namespace ca = coding_agents;

const fs::path kUninstallShots = fs::path(TORVEL_BINARY_DIR) / "gui-artifacts" / "uninstall";

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST_F(DesktopWindow, UninstallKeepingTheDataQuitsAndLeavesOnlyTheLocalServersFolder) {
  const fs::path roaming = home_.path() / ".config" / "com.torvel.oss";
  {
    // Claude Code connected by the app.
    test::ScopedEnv home("HOME", home_.path().string());
    test::ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", std::nullopt);
    ca::set_state_dir_override(roaming / "coding-agents");
    testing::connect_agent_like_the_app(ca::AgentKind::Claude);
  }
  fs::create_directories(roaming / "local-stack");
  std::ofstream(roaming / "local-stack" / "kept") << "the local server's files\n";
  std::ofstream(roaming / "desktop.json") << R"({"active": null, "port": 0})";

  // The app installed in a folder of its own, with an uninstaller that records how it was started.
  const fs::path install = install_app();
  std::ofstream(install / "uninstall") << "#!/bin/sh\necho \"$@\" > \"$0.args\"\n";
  ::chmod((install / "uninstall").c_str(), 0755);

  testing::FakeDocker docker;
  docker.on("info *").out("28.2.2\n");
  docker.on("ps -aq *");
  docker.on("compose -p torvel-local down --remove-orphans");
  app_ = test::launch_app(install / "torvel-desktop", home_.path(), x_->display(), docker.path_value());
  ASSERT_TRUE(wait_until([&] { return visible(false); }, 30s)) << app_log();
  wait_for_text("Torvel");

  server_menu(8);  // Server → Uninstall Torvel…
  std::string page = wait_for_text("Hosted Torvel servers");
  EXPECT_NE(page.find("Disconnect Claude Code from Torvel"), std::string::npos) << page << app_log();
  EXPECT_NE(page.find("Keep this computer’s Torvel data"), std::string::npos) << page;
  shot_page("01-uninstall-page", kUninstallShots);

  // Tick "keep my data", then Uninstall; the confirmation's first button is the keep one.
  x_->press("Tab");
  x_->press("space");
  x_->press("Tab");
  x_->press("Return");
  page = wait_for_text("Uninstall, keep my data");
  EXPECT_NE(page.find("Its data stays in Docker for a reinstall."), std::string::npos) << page << app_log();
  shot_page("02-confirm", kUninstallShots);
  // Confirmed at once: the web engine may still be storing the pages it just showed.
  std::vector<pid_t> engine;
  for (const auto& child : base::child_processes(app_))
    if (child.name.starts_with("WebKit")) engine.push_back(child.pid);
  EXPECT_FALSE(engine.empty());
  x_->press("Tab");
  x_->press("Return");

  page = wait_for_text("Torvel quits in a few seconds.");
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_NE(page.find("Torvel is uninstalled"), std::string::npos) << page << app_log();
  EXPECT_NE(page.find("Disconnected Claude Code"), std::string::npos) << page;
  EXPECT_NE(page.find("Removed the local server (its data is kept for a reinstall)"), std::string::npos) << page;
  EXPECT_NE(page.find("The uninstaller removes the app as Torvel quits."), std::string::npos) << page;
  shot_page("03-report", kUninstallShots);

  const pid_t pid = std::exchange(app_, -1);
  EXPECT_EQ(wait_exit(pid, 20s), 0) << app_log();
  const auto waited = std::chrono::steady_clock::now() - shown;
  EXPECT_GT(waited, 5s);
  EXPECT_LT(waited, 15s);
  // The app ends its web engine before it exits: nothing is left to write into the folders.
  for (pid_t helper : engine)
    EXPECT_TRUE(base::wait_for_process_end(helper, std::chrono::steady_clock::now())) << helper;
  std::string tree;
  for (const auto& e : fs::recursive_directory_iterator(roaming)) tree += e.path().string() + "\n";
  EXPECT_EQ(names(roaming), std::vector<std::string>{"local-stack"}) << tree;
  EXPECT_EQ(names(roaming / "local-stack"), std::vector<std::string>{"kept"});
  EXPECT_FALSE(fs::exists(home_.path() / ".local" / "share" / "com.torvel.oss")) << app_log();
  std::ifstream args(install / "uninstall.args");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(args), {}), "--silent\n");
}

}  // namespace
}  // namespace torvel::app
