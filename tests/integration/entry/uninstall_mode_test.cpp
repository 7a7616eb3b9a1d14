// `uninstall` and `uninstall --delete-data` of the built executable, installed in a temp folder
// with its resources, in a temp HOME, with the fake `docker` first on PATH and no display.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "support/connected_agent.hpp"
#include "support/fake_docker/fake_docker.hpp"
#include "support/temp_dir.hpp"

namespace torvel {
namespace {

namespace fs = std::filesystem;
namespace ca = coding_agents;

// Each test starts from an installed app that has been used: a bundled and an installed tool,
// local server settings, queued data and a connected agent. The tests then compare what
// `uninstall` prints with what is left on disk. `app` is built from `install`, so it must be
// declared after it.
class UninstallMode : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app / "resources");
    fs::copy_file(TORVEL_EXE, app / "torvel-desktop");
    base::write_file(app / "resources" / "torvel", "#!/bin/sh\necho 'torvel 1.0'\n");
    base::write_file(app / "resources" / "stack-images.tar", "images");
    // Two images are listed here, which is where "of the 2 images" in the expected output comes
    // from.
    base::write_file(app / "resources" / "stack-images.json",
                     R"({"images":["torvel/server:1","postgres:16"],"server_image":"torvel/server:1"})");
    fs::create_directories(bin());
    fs::copy_file(app / "resources" / "torvel", bin() / "torvel");

    fs::create_directories(config() / "local-stack");
    base::write_file(config() / "local-stack" / ".env", "POSTGRES_PASSWORD=x\n");
    base::write_file(config() / "desktop.json", R"({"local_port": 8181})");
    fs::create_directories(data() / "queue");
    base::write_file(data() / "queue" / "1.json", "{}");
    base::write_file(outside / "sentinel", "keep");
    // A link inside the settings folder that leads out of it. Removal has to delete the link
    // itself; following it would destroy the sentinel file, which the tests read back afterwards.
    fs::create_symlink(outside.path(), config() / "link-out");

    // Claude Code connected by the app, so its script carries the marker.
    ca::set_state_dir_override(config() / "coding-agents");
    // The override above must come first: it puts the agent's state in this test's config folder,
    // below the home that the executable will later clean up.
    testing::connect_agent_like_the_app(ca::AgentKind::Claude);
  }

  fs::path bin() const { return home.home() / ".local" / "bin"; }
  fs::path config() const { return home.home() / ".config" / "com.torvel.oss"; }
  fs::path data() const { return home.home() / ".local" / "share" / "com.torvel.oss"; }

  // The installed executable with `args`, no display, and `path` as PATH.
  base::Command command(std::vector<std::string> args, const std::string& path) const {
    base::Command c{app / "torvel-desktop", std::move(args)};
    c.set_env("PATH", path);
    std::erase_if(*c.env, [](const std::string& e) {
      return e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0;
    });
    return c;
  }
  base::RunResult run(std::vector<std::string> args, const testing::FakeDocker& fake) const {
    // The fake's PATH value is what makes the executable find the fake `docker`. The time limit
    // keeps a hanging run from blocking the suite.
    return base::run_process(command(std::move(args), fake.path_value()), {.time_limit = std::chrono::seconds(60)});
  }

  test::TempHome home;
  test::TempDir install;
  test::TempDir outside;
  fs::path app = install / "app";
};

// Scripts an engine that is up and has no agent containers, since `ps` prints nothing. Removing
// postgres:16 fails because it is in use and the other image goes, hence "Removed 1 of the 2
// images". The `compose` answers are left to each test.
void docker_running(testing::FakeDocker& fake) {
  fake.on("info *").out("28.2.2\n");
  fake.on("ps -aq *");
  fake.on("rmi postgres:16").exit(1).err("conflict: image is being used by running container 1a\n");
  fake.on("rmi *");
}

// Three runs share one home, so each starts from what the one before it left. The order matters:
// the later runs expect the tool and the agent connection to be gone already.
TEST_F(UninstallMode, KeepsTheServersDataThenDeletesItThenFindsNothingLeft) {
  testing::FakeDocker fake;
  docker_running(fake);
  fake.on("compose -p torvel-local down --remove-orphans");
  // Only this form, with `--volumes`, deletes the server's data. The call list checked after the
  // first run shows that a plain `uninstall` uses the form without it.
  fake.on("compose -p torvel-local down --remove-orphans --volumes");

  auto keep = run({"uninstall"}, fake);
  EXPECT_EQ(keep.stderr_text,
            "done    Removed the torvel command-line tool (" + (bin() / "torvel").string() + ")\n"
            "done    Disconnected Claude Code\n"
            "done    Removed the local server (its data is kept for a reinstall)\n"
            "done    Removed 1 of the 2 images the app loaded (images other containers use stay)\n"
            "done    Deleted the app’s settings (kept the local server’s, which its data needs)\n");
  // The whole report goes to stderr, and stdout stays empty.
  EXPECT_EQ(keep.stdout_text, "");
  // An image that other containers still use is not a failure: the step is reported as done and
  // the status stays 0.
  EXPECT_EQ(keep.status.code, 0);
  // The one entry left is local-stack. desktop.json, the outward link and the agents' state folder
  // are gone. The .env file has to survive unchanged, because the kept server data belongs with
  // its password.
  EXPECT_EQ(base::list_directory(config()).size(), 1u);
  EXPECT_EQ(base::read_file(config() / "local-stack" / ".env"), "POSTGRES_PASSWORD=x\n");
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(bin() / "torvel"));
  // Only the tool is removed from the bin folder. The folder itself stays, as other programs may
  // live there.
  EXPECT_TRUE(fs::is_directory(bin()));
  EXPECT_EQ(base::read_file(outside / "sentinel"), "keep");
  EXPECT_FALSE(fs::exists(ca::session_report_script_path(ca::agent_config_dir(ca::AgentKind::Claude))));
  // Nothing is started: only the removal's commands ran.
  EXPECT_EQ(fake.joined_calls(),
            (std::vector<std::string>{"info --format {{.ServerVersion}}",
                                      "ps -aq --filter network=torvel-local --filter name=torvel-agent-",
                                      "compose -p torvel-local down --remove-orphans", "rmi torvel/server:1",
                                      "rmi postgres:16"}));

  // The Docker step does not remember earlier runs, so these two lines are expected from both the
  // second and the third run.
  const std::string deleted =
      "done    Removed the local server and deleted its data\n"
      "done    Removed 1 of the 2 images the app loaded (images other containers use stay)\n";
  auto all = run({"uninstall", "--delete-data"}, fake);
  EXPECT_EQ(all.stderr_text, deleted + "done    Deleted the app’s settings and data\n");
  EXPECT_EQ(all.status.code, 0);
  EXPECT_FALSE(fs::exists(config()));

  // Nothing of the app is left: only the Docker step, which always reports.
  auto again = run({"uninstall", "--delete-data"}, fake);
  // With the settings and data folders both gone, that step prints no line at all. Running the
  // uninstall again is harmless and still ends with 0.
  EXPECT_EQ(again.stderr_text, deleted);
  EXPECT_EQ(again.status.code, 0);
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(UninstallMode, AFailedStepIsPrintedAndMakesTheStatusOne) {
  testing::FakeDocker down;
  // `info` is the first Docker command of a run, so its failure stands for an engine that is not
  // running. The message ends in a newline, as real command output does.
  down.on("info *").exit(1).err("Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n");
  auto r = run({"uninstall"}, down);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.stderr_text.find("failed  Removing the local server (Docker isn’t running; start it and uninstall again): "
                               "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
                               "daemon running?\n"),
            std::string::npos)
      << r.stderr_text;
  // The command's error text already ends in a newline and the printer adds its own, so an
  // untrimmed message would show up as an empty line.
  EXPECT_EQ(r.stderr_text.find("\n\n"), std::string::npos) << "no blank line after a failed step: " << r.stderr_text;
  // The settings step comes after the failed Docker step and is still carried out. One failure
  // changes the exit status but does not stop the rest.
  EXPECT_NE(r.stderr_text.find("done    Deleted the app’s settings (kept the local server’s"), std::string::npos);

  testing::FakeDocker failing;
  docker_running(failing);
  // Here the engine answers and only `compose` fails. The line then carries the step's normal
  // label and the command's error, without the hint to start Docker.
  failing.on("compose *").exit(1).err("project is in use\n");
  r = run({"uninstall", "--delete-data"}, failing);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.stderr_text.find("failed  Removed the local server and deleted its data: project is in use\n"),
            std::string::npos)
      << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("\n\n"), std::string::npos) << r.stderr_text;
}

// Needs the right to create a mount namespace, so a trial `unshare` runs first and the test is
// skipped where that is refused. The mounts vanish with the namespace, so the fixture's folders
// can be cleaned up as usual.
TEST_F(UninstallMode, ReadOnlyFoldersFailTheirStepsAndTheRestIsStillDone) {
  // Read-only mounts over the local data folder and the tool's folder, in a mount namespace of
  // the run's own.
  if (base::run_process(base::Command{"/usr/bin/unshare", {"-m", "/bin/true"}}).status.code != 0)
    GTEST_SKIP() << "no private mount namespace here";
  testing::FakeDocker fake;
  docker_running(fake);
  fake.on("compose *");
  // Each folder is covered by a tmpfs that gets its file before it turns read-only; the other way
  // round the file could not be written. `exec` replaces the shell with the executable, so the
  // exit status checked below is the executable's own.
  const std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs \"$D\"; echo x > \"$D/queued\"; mount -o remount,ro \"$D\"\n"
      "mount -t tmpfs tmpfs \"$B\"; cp \"$T\" \"$B/torvel\"; mount -o remount,ro \"$B\"\n"
      "exec \"$@\"\n";
  base::Command c = command({"uninstall", "--delete-data"}, fake.path_value());
  // The final command line is `unshare -m /bin/sh -c <script> sh <executable> uninstall
  // --delete-data`. The word "sh" fills `$0`, so `"$@"` starts at the executable. This must run
  // before `c.program` is replaced on the next line.
  c.args.insert(c.args.begin(), {"-m", "/bin/sh", "-c", script, "sh", c.program.string()});
  c.program = "/usr/bin/unshare";
  // The paths reach the script as environment variables, so no path has to be quoted into the
  // shell text.
  c.set_env("D", data().string()).set_env("B", bin().string()).set_env("T", (app / "resources" / "torvel").string());
  auto r = base::run_process(c, {.time_limit = std::chrono::seconds(60)});
  EXPECT_EQ(r.stderr_text,
            "failed  Removed the torvel command-line tool (" + (bin() / "torvel").string() +
                "): Read-only file system (os error 30)\n"
                "done    Disconnected Claude Code\n"
                "done    Removed the local server and deleted its data\n"
                "done    Removed 1 of the 2 images the app loaded (images other containers use stay)\n"
                "failed  Deleted the app’s settings and data: " + data().string() +
                ": Read-only file system (os error 30)\n");
  // Two of the five steps failed, and the settings step failed only for the data folder: the
  // config folder next to it is gone all the same.
  EXPECT_EQ(r.status.code, 1);
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(base::read_file(outside / "sentinel"), "keep");
}

TEST_F(UninstallMode, TheRealDockerClientWithoutAnEngineSaysDockerIsNotRunning) {
  std::optional<fs::path> client;
  // There is no break, so a client in /usr/bin wins when both folders have one.
  for (const char* dir : {"/usr/local/bin", "/usr/bin"})
    if (fs::exists(fs::path(dir) / "docker")) client = fs::path(dir);
  if (!client) GTEST_SKIP() << "no docker client";
  // Either variable may point the client at a working engine. The test would then not see the
  // expected failure, and the uninstall would act on that engine.
  if (std::getenv("DOCKER_HOST") || std::getenv("TORVEL_TEST_DOCKER")) GTEST_SKIP() << "an engine may answer here";
  auto r = base::run_process(command({"uninstall"}, client->string() + ":/usr/bin:/bin"),
                             {.time_limit = std::chrono::seconds(60)});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.stderr_text.find("failed  Removing the local server (Docker isn’t running; start it and uninstall "
                               "again): Cannot connect to the Docker daemon"),
            std::string::npos)
      << r.stderr_text;
  // The local server could not be taken down, so its settings have to stay for a later attempt.
  EXPECT_TRUE(fs::is_directory(config() / "local-stack"));
}

}  // namespace
}  // namespace torvel
