// The command-line tool page and its install over the real loopback listener, in a temp HOME.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/process.hpp"
#include "integration/loopback/loopback_fixture.hpp"
#include "server/pages/cli_pages.hpp"

namespace torvel::server {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body) {
  base::write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
  ::chmod(path.c_str(), 0755);
}

class CliPages : public LoopbackTest {
 protected:
  // The tool has to exist before the restart, which hands its path to the server's state.
  void SetUp() override {
    LoopbackTest::SetUp();
    fs::create_directories(resources.path());
    tool = resources / "torvel";
    write_script(tool, "echo 'torvel 1.2.3'");
    restart([this](ServerState& s) { s.cli_tool = std::make_shared<CliTool>(CliTool{tool}); });
  }
  fs::path bin() const { return home / ".local" / "bin"; }
  // The body is empty, so the Origin header is all that tells an accepted install from a refused
  // one.
  test::RawAnswer post_install(const std::string& origin) {
    return request("POST", "/__torvel/cli", "Content-Type: application/x-www-form-urlencoded\r\nOrigin: " + origin, "");
  }

  test::TempDir home;
  // Declared after the temp folder whose path it reads, and set as a member so that HOME is
  // already replaced when SetUp starts the server.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::TempDir resources;
  fs::path tool;
};

TEST_F(CliPages, InstallsTheToolOnTheLoginPathAndThePageThenOffersReinstall) {
  auto page = request("GET", "/__torvel/cli").body;
  EXPECT_NE(page.find("<dt>Version</dt><dd>torvel 1.2.3</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dd>Not installed.</dd>"), std::string::npos);
  EXPECT_NE(page.find("curl -fsSL https://"), std::string::npos);

  // A foreign origin must be refused before anything is written, hence the check on disk as well
  // as the status.
  EXPECT_EQ(post_install("http://evil.example").status, 403u);
  EXPECT_FALSE(fs::exists(bin() / "torvel"));

  auto done = post_install(app());
  EXPECT_EQ(done.status, 200u);
  EXPECT_NE(done.body.find("torvel 1.2.3 is installed at <code>" + (bin() / "torvel").string()), std::string::npos);
  EXPECT_EQ(fs::status(bin() / "torvel").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(bin() / ".torvel.installing"));

  // A login shell of that HOME finds it; a second install leaves the profile as it was.
  base::Command sh{.program = "/bin/sh", .args = {"-lc", "torvel"}};
  // PATH leaves out the install folder, so the shell can find the tool only through the profile
  // that -l makes it read.
  sh.set_env("HOME", home.path().string()).set_env("PATH", "/usr/bin:/bin");
  EXPECT_EQ(base::run_process(sh).stdout_text, "torvel 1.2.3\n");
  const std::string profile = base::read_file(home / ".profile");
  EXPECT_EQ(post_install(app()).status, 200u);
  // Equal text shows that a repeated install adds no second PATH block.
  EXPECT_EQ(base::read_file(home / ".profile"), profile);
  EXPECT_NE(request("GET", "/__torvel/cli").body.find("<b>Installed</b> (torvel 1.2.3), from this app."), std::string::npos);
}

TEST_F(CliPages, OtherThingsAtTheTargetAndTheirFailures) {
  fs::create_directories(bin());
  write_script(bin() / "torvel", "echo 'torvel 0.9'");
  EXPECT_NE(request("GET", "/__torvel/cli").body.find("<b>torvel 0.9</b> is installed there now"), std::string::npos);

  fs::remove(bin() / "torvel");
  // The folder is given content so the test can tell a refused replacement from one that cleared
  // the target first.
  fs::create_directories(bin() / "torvel" / "keep");
  EXPECT_NE(request("GET", "/__torvel/cli").body.find("Something that isn’t a working <code>torvel</code>"),
            std::string::npos);
  auto a = post_install(app());
  EXPECT_NE(a.body.find("couldn’t replace " + (bin() / "torvel").string() + ": Is a directory"), std::string::npos);
  EXPECT_TRUE(fs::exists(bin() / "torvel" / "keep"));
  // The temporary name must be gone after a failure too, not only after a successful install.
  EXPECT_FALSE(fs::exists(bin() / ".torvel.installing"));
  fs::remove_all(bin() / "torvel");

  // A stale temp link is replaced, never followed; a folder where ~/.profile goes fails the PATH step only.
  test::TempDir outside;
  base::write_file(outside / "sentinel", "keep");
  // Writing through this link would overwrite the sentinel, which lies outside HOME.
  fs::create_symlink(outside / "sentinel", bin() / ".torvel.installing");
  fs::create_directories(home / ".profile");
  a = post_install(app());
  EXPECT_NE(a.body.find("couldn’t update your PATH: Is a directory"), std::string::npos) << a.body;
  EXPECT_EQ(base::read_file(outside / "sentinel"), "keep");
  // The tool is already in place when the PATH step fails, and that failure doesn't undo it.
  EXPECT_EQ(base::read_file(bin() / "torvel"), base::read_file(tool));
}

TEST(CliInstall, ProfileBlockQuotesAnApostropheAndVersionRunsAreLimited) {
  test::TempDir home;
  // The apostrophe would end a single-quoted shell string early, so the profile line works only if
  // it is escaped.
  const fs::path folder = home / "it's" / "bin";
  test::TempDir src;
  write_script(src / "torvel", "echo ok");
  ASSERT_TRUE(std::holds_alternative<CliInstalled>(install_cli_tool(src / "torvel", folder, home.path())));
  base::Command sh{.program = "/bin/sh", .args = {"-lc", "command -v torvel"}};
  sh.set_env("HOME", home.path().string()).set_env("PATH", "/usr/bin:/bin");
  EXPECT_EQ(base::run_process(sh).stdout_text, (folder / "torvel").string() + "\n");

  write_script(src / "blank", "true");
  write_script(src / "fails", "echo 1.0; exit 3");
  // A version needs both output and a zero exit: blank prints nothing, fails prints 1.0 but exits
  // with 3, and missing can't be run at all.
  EXPECT_EQ(installed_cli_version(src / "blank"), std::nullopt);
  EXPECT_EQ(installed_cli_version(src / "fails"), std::nullopt);
  EXPECT_EQ(installed_cli_version(src / "missing"), std::nullopt);
}

}  // namespace
}  // namespace torvel::server
