// The command-line tool page in the real window: Server → Install Command-Line Tool… shows the
// tool as not installed, Install puts it in ~/.local/bin and on the login PATH, and the page then
// offers to reinstall. Screenshots go to gui-artifacts/cli.

#include <sys/stat.h>

#include "base/process.hpp"
#include "desktop_fixture.hpp"

namespace torvel::app {
namespace {

const fs::path kCliShots = fs::path(TORVEL_BINARY_DIR) / "gui-artifacts" / "cli";

TEST_F(DesktopWindow, InstallsTheCommandLineToolFromItsPage) {
  const fs::path install = install_app();
  std::ofstream(install / "resources" / "torvel") << "#!/bin/sh\necho 'torvel 1.2.3'\n";
  ::chmod((install / "resources" / "torvel").c_str(), 0755);
  app_ = test::launch_app(install / "torvel-desktop", home_.path(), x_->display());
  ASSERT_TRUE(wait_until([&] { return visible(false); }, 30s)) << app_log();
  wait_for_text("Torvel");

  server_menu(7);  // Server → Install Command-Line Tool…
  std::string page = wait_for_text("Installs to");
  EXPECT_NE(page.find("Not installed."), std::string::npos) << page << app_log();
  EXPECT_NE(page.find("torvel 1.2.3"), std::string::npos) << page;
  shot_page("01-not-installed", kCliShots);

  x_->press("Tab");  // the Install button
  x_->press("Return");
  page = wait_for_text("Command-line tool installed");
  const fs::path target = home_.path() / ".local" / "bin" / "torvel";
  EXPECT_NE(page.find("torvel 1.2.3 is installed at " + target.string()), std::string::npos) << page << app_log();
  shot_page("02-installed", kCliShots);

  EXPECT_EQ(base::run_process(base::Command{target, {"--version"}}).stdout_text, "torvel 1.2.3\n");
  base::Command login{.program = "/bin/sh", .args = {"-lc", "command -v torvel && torvel"}};
  login.env = std::vector<std::string>{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"};
  EXPECT_EQ(base::run_process(login).stdout_text, target.string() + "\ntorvel 1.2.3\n");

  server_menu(7);
  page = wait_for_text("Reinstall");
  EXPECT_NE(page.find("Installed (torvel 1.2.3), from this app."), std::string::npos) << page;
  shot_page("03-reinstall", kCliShots);
}

}  // namespace
}  // namespace torvel::app
