// The uninstall page over the real loopback listener, in a temp HOME with the fake `docker`.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "base/time.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "integration/loopback/loopback_fixture.hpp"
#include "platform/app_location.hpp"
#include "server/pages/uninstall_pages.hpp"
#include "support/connected_agent.hpp"
#include "support/fake_docker/fake_docker.hpp"

namespace torvel::server {
namespace {

namespace fs = std::filesystem;
namespace ca = coding_agents;
using namespace std::chrono_literals;

// Polls every 10 ms, at most 1000 times, so a condition that stays false gives up after about ten
// seconds. `done` is asked once more for the result, so it must have no side effects and must stay
// true once it is true.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Gives each test its own app folders, fake Docker, fake clock and counters. SetUp() makes the
// folders, serve() restarts the server with callbacks that record what the uninstall asks of the
// app, and the tests then compare these records with the disk. The callbacks capture `this`, and
// the context holds pointers to `location` and the sleeper of `time`, so the server works directly
// on the fixture's members.
class UninstallPages : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    config = home.home() / ".config" / "com.torvel.oss";
    data = home.home() / ".local" / "share" / "com.torvel.oss";
    // This folder exists even in tests without a stack. It is the one thing under `config` that an
    // uninstall with kept data leaves in place.
    fs::create_directories(config / "local-stack");
    base::write_file(config / "desktop.json", "{}");
    fs::create_directories(data / "webview");
    // Agent state goes inside the config folder, so deleting that folder takes the agents' records
    // with it, and the final count of entries in `config` covers them too.
    ca::set_state_dir_override(config / "coding-agents");
    // Only the path matters, as no executable is written there. The first test puts an `uninstall`
    // script in the same folder, which is how the app comes to have an uninstaller.
    location.exe = install / "torvel-desktop";
    location.resources = install / "resources";
  }

  // The desktop app's uninstall context; `with_stack` adds a local stack in the roaming folder.
  void serve(bool with_stack) {
    restart([this, with_stack](ServerState& s) {
      s.uninstall = std::make_shared<UninstallContext>(UninstallContext{
          .data_dirs = {config, data},
          .quit = [this] { ++quits; },
          .data_dir_names = {"com.torvel.oss", "com.torvel.desktop"},
          .stop_writing_data = [this] { ++stops; },
          .delete_after_exit =
              [this](const uninstall::DataFolders& folders) {
                // The same mutex guards the read in delete_after_exit(), because the handover
                // comes from the server while the test runs on its own thread.
                std::lock_guard lock(mutex);
                // Only records the folders. Nothing is deleted until the test calls
                // delete_after_exit(), which lets it first recreate files as a closing web engine
                // would.
                after_exit = folders;
              },
          .location = &location,
          .quit_sleeper = &time.sleeper(),
      });
      if (!with_stack) return;
      local::LocalStackSystem system;
      // Answers for PATH alone and reports every other variable as unset, so the stack finds the
      // fake `docker` and takes no settings from the developer's environment.
      system.env = [path = docker.path_value()](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "PATH") return path;
        return std::nullopt;
      };
      // With no install folders to search, the fake's PATH is the only place left to find
      // `docker`.
      system.docker_install_dirs = {};
      s.local_stack = std::make_shared<local::LocalStack>(config / "local-stack", "torvel/server:1", 8080,
                                                          [](std::uint16_t) {}, std::nullopt, std::move(system));
    });
  }

  // Sends a form post. `origin_line` is a whole header line without its line break, and an empty
  // one leaves the Origin header out altogether, which is how the tests play a request from
  // outside the app.
  test::RawAnswer post(const std::string& body, const std::string& origin_line) {
    std::string extra = "Content-Type: application/x-www-form-urlencoded";
    if (!origin_line.empty()) extra += "\r\n" + origin_line;
    return request("POST", "/__torvel/uninstall", extra, body);
  }
  std::string origin() const { return "Origin: " + app(); }

  test::TempHome home;
  test::TempDir install;
  testing::FakeDocker docker;
  base::FakeTime time;
  platform::FakeAppLocation location;
  fs::path config, data;
  // Atomic because the server's callbacks raise them while the test thread polls.
  std::atomic<int> quits{0}, stops{0};
  std::mutex mutex;
  std::optional<uninstall::DataFolders> after_exit;  // handed over for the app's exit

  // Deletes what the app hands over for its exit, as it does once its web engine has ended.
  uninstall::DataDeletion delete_after_exit() {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(after_exit);
    // EXPECT_TRUE does not stop the function, so a missing handover returns an empty result here
    // instead of reading an empty optional.
    return after_exit ? uninstall::delete_data_folders(*after_exit) : uninstall::DataDeletion{};
  }
};

TEST_F(UninstallPages, ListsConfirmsRemovesReportsAndQuitsEightSecondsLater) {
  const auto claude = ca::agent_config_dir(ca::AgentKind::Claude);
  testing::connect_agent_like_the_app(ca::AgentKind::Claude);
  // Stands in for the system uninstaller. It writes its arguments to its own path plus `.args`, so
  // the test can see both that it ran and with which flags.
  base::write_file(install / "uninstall", "#!/bin/sh\necho \"$@\" > \"$0.args\"\n", 0755);
  ::chmod((install / "uninstall").c_str(), 0755);
  // `ps` prints nothing, so no agent containers are found. The `down` command carries no
  // `--volumes`, so Docker keeps the stack's named volumes for a reinstall.
  docker.on("info *").out("28.2.2\n");
  docker.on("ps -aq *");
  docker.on("compose -p torvel-local down --remove-orphans");
  serve(true);

  auto page = request("GET", "/__torvel/uninstall");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<ul class=\"steps\"><li>Disconnect Claude Code from Torvel</li><li>Stop and remove Torvel on "
                           "this computer, with the agents it runs</li>"),
            std::string::npos);
  EXPECT_NE(page.body.find("name=\"keep_data\" value=\"1\"> Keep this computer’s Torvel data"), std::string::npos);

  // The Origin check refuses from the head; from the app, the form reader refuses a bad form.
  // Nothing happens either way.
  EXPECT_EQ(request("POST", "/__torvel/uninstall", "Content-Type: text/plain\r\n" + origin(), "confirmed=1").status,
            415u);
  // A field sent twice is refused rather than settled by picking one of the values.
  EXPECT_EQ(post("confirmed=1&confirmed=1", origin()).status, 422u);
  // Wrong content type and no Origin together give 403, not the 415 above, which shows that the
  // Origin check comes first.
  EXPECT_EQ(request("POST", "/__torvel/uninstall", "Content-Type: text/plain", "confirmed=1").status, 403u);
  auto refused = post("confirmed=1", "");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "This request has to come from the app itself.");
  EXPECT_EQ(post("confirmed=1", "Origin: http://evil.example").status, 403u);

  // Without a `confirmed` field the post only asks for the confirmation page. That page repeats
  // the choice in hidden fields, so the second post carries it along with `confirmed`.
  auto confirm = post("keep_data=1", origin());
  EXPECT_NE(confirm.body.find("<p>Torvel is removed from this computer. Its data stays in Docker for a reinstall.</p>"),
            std::string::npos);
  EXPECT_NE(confirm.body.find("<input type=\"hidden\" name=\"keep_data\" value=\"1\"><input type=\"hidden\" "
                              "name=\"confirmed\" value=\"1\">"),
            std::string::npos);
  EXPECT_NE(confirm.body.find("type=\"submit\">Uninstall, keep my data</button>"), std::string::npos);
  auto delete_confirm = post("", origin());
  EXPECT_NE(delete_confirm.body.find("type=\"submit\">Uninstall and delete my data</button>"), std::string::npos);
  // Deleting is expressed by the absence of `keep_data`, so the field must not slip into this
  // form, or the data would be kept against the button's label.
  EXPECT_EQ(delete_confirm.body.find("type=\"hidden\" name=\"keep_data\""), std::string::npos);
  EXPECT_TRUE(fs::exists(config / "desktop.json"));
  // Neither counter can go below zero, so a sum of 0 proves that both callbacks are still
  // uncalled.
  EXPECT_EQ(quits + stops, 0);

  // The empty value still counts as confirmed: the presence of the field decides, not its content.
  auto report = post("keep_data=1&confirmed=", origin());
  EXPECT_EQ(report.status, 200u);
  EXPECT_NE(report.body.find("<h1>Torvel is uninstalled</h1>\n<ul class=\"steps\"><li>Disconnected Claude Code</li>"
                             "<li>Removed the local server (its data is kept for a reinstall)</li><li>Deleted the app’s "
                             "settings (kept the local server’s, which its data needs)</li></ul>\n<p role=\"status\">The "
                             "uninstaller removes the app as Torvel quits.</p>\n<p class=\"hint\">Torvel quits in a few "
                             "seconds.</p>"),
            std::string::npos)
      << report.body;
  // Checked without waiting, since writing must have stopped before the folders are deleted and
  // the report is sent. The quit comes later and needs the wait below.
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(wait_until([&] { return quits == 1; }));
  // The eight seconds pass on the fake clock. The exact list also proves that there was one sleep
  // and no other.
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::nanoseconds>{8s}));
  EXPECT_TRUE(wait_until([&] { return fs::exists(install / "uninstall.args"); }));
  // The shell creates the file before `echo` fills it, so its existence alone is not enough, and
  // the content gets a wait of its own.
  EXPECT_TRUE(wait_until([&] { return base::read_file(install / "uninstall.args") == "--silent\n"; }));
  EXPECT_EQ(base::list_directory(config).size(), 1u);
  EXPECT_TRUE(fs::is_directory(config / "local-stack"));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(ca::session_report_script_path(claude)));

  // The web engine's folders, made again after the steps: gone at the app's exit, the local
  // server's folder still kept.
  fs::create_directories(config / "webview" / "cache");
  fs::create_directories(data / "webview");
  const auto again = delete_after_exit();
  // `kept` is true because `local-stack` was spared, and the empty failure list shows that sparing
  // it is not reported as an error.
  EXPECT_TRUE(again.kept);
  EXPECT_TRUE(again.failures.empty());
  EXPECT_EQ(base::list_directory(config).size(), 1u);
  EXPECT_TRUE(fs::is_directory(config / "local-stack"));
  EXPECT_FALSE(fs::exists(data));
}

// Covers the other end: no folders, no agent, no stack and no `uninstall` script beside the
// executable.
TEST_F(UninstallPages, WithoutAnUninstallerOrAnythingLeftTheReportSaysWhatIsLeft) {
  fs::remove_all(config);
  fs::remove_all(data);
  serve(false);
  auto page = request("GET", "/__torvel/uninstall").body;
  EXPECT_NE(page.find("<li>Disconnect any coding agents connected to Torvel</li><li>Remove the <code>torvel</code>"),
            std::string::npos);
  // With no data on disk there is nothing to keep, so the page leaves the choice out.
  EXPECT_EQ(page.find("keep_data"), std::string::npos);
  auto confirm = post("keep_data=", origin()).body;
  EXPECT_NE(confirm.find("<p>Torvel is removed from this computer.</p>"), std::string::npos);
  EXPECT_NE(confirm.find("name=\"keep_data\""), std::string::npos);  // carried over as sent

  auto report = post("confirmed=1", origin()).body;
  EXPECT_NE(report.find("<h1>Torvel is almost uninstalled</h1>\n<ul class=\"steps\"></ul>\n<p role=\"status\"><b>One "
                        "step left:</b> Remove the Torvel app the usual way for your system.</p>"),
            std::string::npos)
      << report;
  // The app quits even though one step is left to the user.
  EXPECT_TRUE(wait_until([&] { return quits == 1; }));
  fs::create_directories(data / "webview");
  // The confirmed post had no `keep_data`, so nothing is spared and the recreated folder goes
  // completely.
  EXPECT_FALSE(delete_after_exit().kept);
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(UninstallPages, WithoutTheDesktopContextBothSendToConnect) {
  restart({});
  EXPECT_EQ(request("GET", "/__torvel/uninstall").header("Location"), "/__torvel/connect");
  auto a = post("confirmed=1", origin());
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header("Location"), "/__torvel/connect");
  // The Origin check also comes before the redirect: a post without the header gets 403, not 303.
  EXPECT_EQ(post("confirmed=1", "").status, 403u);
}

}  // namespace
}  // namespace torvel::server
