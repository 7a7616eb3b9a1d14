/*
 * Checks how start-up turns the settings file, environment variables and a resources folder into a
 * running desktop app, and how later changes are written back. Two functions are first tested on
 * plain values. The fixture then starts the whole app on a fake shell in a temporary home: a test
 * usually writes desktop.json, calls start(), and compares the app's state, the windows and the
 * file read back. Work posted to the shell waits for run_posted(), so tests of posted work call it
 * before they look.
 */
#include "app/desktop_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "local/local_stack.hpp"
#include "platform/fake_shell.hpp"
#include "server/server_choice.hpp"
#include "support/temp_dir.hpp"
#include "ui_assets/embedded_assets.hpp"

namespace torvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::ActiveServer;

// Dereferences the parse result unchecked, so the text must be a valid address.
base::Url url(const char* text) { return *base::Url::parse(text); }

std::string describe(const ActiveServer& a) {
  if (a.is_local()) return "local";
  if (a.url()) return a.url()->href();
  return "none";
}

// The order is the environment, the saved `active`, the stack's .env, then none. A value that
// cannot be used passes the choice on to the next rule instead of failing. In the first row
// "Example.TEST" wins over "local", gaining a scheme and a lower-case host on the way.
TEST(ChooseActiveServer, TheFirstRuleThatAppliesWins) {
  using O = std::optional<std::string>;
  struct Case {
    O env;
    O active;
    // Whether the local stack has its .env file; it counts only when both values above are absent
    // or refused.
    bool stack_env;
    std::string want;
  };
  const Case cases[] = {
      {"Example.TEST", "local", true, "https://example.test/"},
      {"ftp://x", "local", false, "local"},  // an unusable environment value is skipped
      {"", "https://a.test/", false, "https://a.test/"},
      {"\xff", "https://a.test", false, "https://a.test/"},
      {O{}, "localhost:3000", true, "http://localhost:3000/"},
      {O{}, "https://a.test/path", true, "local"},  // refused `active`, then the stack's .env
      {O{}, O{}, true, "local"},
      {O{}, O{}, false, "none"},
      {O{}, "LOCAL", false, "https://local/"},  // only the exact word means this computer
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(choose_active_server(c.env, c.active, c.stack_env)), c.want)
        << c.env.value_or("-") << " / " << c.active.value_or("-");
}

// The first config has no `active`, so the old address is appended to the list and also becomes
// active.
TEST(FoldLegacyServerUrl, MovesItIntoTheListAndActive) {
  DesktopConfig c;
  c.server_url = "https://old.test";
  c.servers = {"https://a.test"};
  fold_legacy_server_url(c);
  EXPECT_FALSE(c.server_url);
  EXPECT_EQ(c.servers, (std::vector<std::string>{"https://a.test", "https://old.test"}));
  EXPECT_EQ(c.active, "https://old.test");

  // Here the address is already listed and `active` is set: no duplicate is added, and the
  // existing choice stays.
  DesktopConfig d;
  d.server_url = "https://a.test";
  d.servers = {"https://a.test"};
  d.active = "local";
  fold_legacy_server_url(d);
  EXPECT_EQ(d.servers, std::vector<std::string>{"https://a.test"});
  EXPECT_EQ(d.active, "local");
}

// Each test gets its own home and resources folder. Apps are handed pointers and references to
// members of this fixture, so an app must not outlive it; the tests keep theirs in local
// variables.
class Setup : public ::testing::Test {
 protected:
  // The folder name must equal the identifier that start() gives to DesktopApp, or the tests would
  // read and write a different file from the app.
  fs::path config_file() const { return home.home() / ".config" / "com.torvel.oss" / "desktop.json"; }
  // Replaces the whole file. The folder is made first because ofstream creates none, and the
  // temporary stream closes at the end of its statement, so the text is on disk before start()
  // runs.
  void write_config(const std::string& text) {
    fs::create_directories(config_file().parent_path());
    std::ofstream(config_file()) << text;
  }
  // Reads the file again on each call, so it shows what was really saved and not what the app
  // holds in memory.
  DesktopConfig saved() const { return load_desktop_config(config_file()); }

  // Runs set-up with these environment values; the splash timer sleeps in `time`.
  std::unique_ptr<DesktopApp> start(std::map<std::string, std::string> env = {}) {
    DesktopSystem system;
    system.location = &location;
    // The map is captured by copy because the parameter is gone once start() returns, while the
    // app may still hold this function. A name missing from the map reads as unset, whatever the
    // real environment has.
    system.env = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    system.sleeper = &time.sleeper();
    system.crash_report_endpoint = crash_endpoint;
    // Earlier shells are kept because `app = start()` builds the new app while the old one still
    // exists. Each shell is allocated on its own, so growth of the vector does not move it.
    shells.push_back(std::make_unique<platform::FakeShell>());
    auto app = std::make_unique<DesktopApp>(*shells.back(), "com.torvel.oss", "Torvel", std::move(system));
    setup_app(*app);
    return app;
  }

  test::TempHome home;
  // Copied into the system record by start(), so a test that needs a value sets it before
  // starting.
  std::string crash_endpoint;
  test::TempDir resources;
  // Reads resources.path() while it is initialised, so it must stay declared after `resources`:
  // members are built in declaration order.
  platform::FakeAppLocation location = [this] {
    platform::FakeAppLocation l;
    l.resources = resources.path();
    return l;
  }();
  base::FakeTime time;
  std::vector<std::unique_ptr<platform::FakeShell>> shells;  // one per start, the last one current
  // Needs an earlier start(), since back() on an empty vector is undefined.
  platform::FakeShell& shell() { return *shells.back(); }
};

TEST_F(Setup, ALegacyServerUrlBecomesTheSavedActiveServer) {
  // Port 0 is the usual request for any free port, so the number is taken from the saved file
  // below and not expected to be a fixed one.
  write_config(R"({"server_url": "https://old.test/", "port": 0})");
  auto app = start();
  EXPECT_EQ(describe(server::read_active_server(app->state)), "https://old.test/");
  EXPECT_EQ(app->state.servers->read().size(), 1u);
  const auto c = saved();
  EXPECT_FALSE(c.server_url);
  EXPECT_EQ(c.servers, std::vector<std::string>{"https://old.test/"});
  EXPECT_EQ(c.active, "https://old.test/");
  // Stops the test here if no port was saved, because the next line dereferences it.
  ASSERT_TRUE(c.port);
  EXPECT_EQ(app->origin, "http://127.0.0.1:" + std::to_string(*c.port));
  EXPECT_EQ(shell().window("main")->url, app->origin + "/");
  EXPECT_EQ(shell().window("splash")->url, app->origin + "/__torvel/splash");
  // The main window keeps its own origin and the active server inside, and nothing else.
  using platform::NavigationAction;
  EXPECT_EQ(shell().decide_navigation("main", app->origin + "/__torvel/status"), NavigationAction::kAllow);
  EXPECT_EQ(shell().decide_navigation("main", "https://old.test/chat"), NavigationAction::kAllow);
  EXPECT_NE(shell().decide_navigation("main", "https://elsewhere.test/docs"), NavigationAction::kAllow);
}

// No settings file is written first, so this also covers a missing file and folder.
TEST_F(Setup, AFirstStartCreatesTheInstallIdAndSavesThePortOnly) {
  auto app = start();
  const auto c = saved();
  ASSERT_TRUE(c.install_id);
  // The length of a UUID in its usual text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(c.install_id->size(), 36u);
  EXPECT_EQ(*c.install_id, app->install_id);
  EXPECT_TRUE(c.port);
  EXPECT_FALSE(c.local_port);
  EXPECT_FALSE(c.active);
  EXPECT_TRUE(server::read_active_server(app->state).is_none());
  ASSERT_TRUE(app->state.local_stack);
  // The stack runs with 8080 although local_port is absent from the file: a default in use is not
  // saved as a setting.
  EXPECT_EQ(app->state.local_stack->port(), 8080);
  EXPECT_EQ(app->state.local_stack->status().state, local::LocalStackState::kNotStarted);
  EXPECT_EQ(app->state.local_stack->stack_dir(), home.home() / ".config" / "com.torvel.oss" / "local-stack");
  EXPECT_FALSE(shell().menu_bar.empty());
  // A second start keeps the id.
  app.reset();
  // The returned app is destroyed at the end of this statement; the id compared next comes from
  // the file.
  start();
  EXPECT_EQ(saved().install_id, c.install_id);
}

TEST_F(Setup, TheEnvironmentsServerIsActiveButNotSaved) {
  // The second entry does not parse. It is left out of the running list but must survive in the
  // file as written, so that saving does not lose the user's text.
  write_config(R"({"servers": ["https://a.test", "not an address ::"], "active": "https://a.test", "port": 0})");
  auto app = start({{"TORVEL_SERVER_URL", "https://env.test"}});
  EXPECT_EQ(describe(server::read_active_server(app->state)), "https://env.test/");
  std::vector<std::string> listed;
  for (const auto& u : app->state.servers->read()) listed.push_back(u.href());
  EXPECT_EQ(listed, (std::vector<std::string>{"https://a.test/", "https://env.test/"}));
  const auto c = saved();
  EXPECT_EQ(c.servers, (std::vector<std::string>{"https://a.test", "not an address ::"}));
  EXPECT_EQ(c.active, "https://a.test");
}

// The environment value is unusable and `active` is absent, so the choice falls to the .env file
// in the stack folder. Requests are then forwarded to the stack at local_port, here 9090.
TEST_F(Setup, TheLocalStacksEnvFileMakesThisComputerActive) {
  write_config(R"({"port": 0, "local_port": 9090})");
  fs::create_directories(home.home() / ".config" / "com.torvel.oss" / "local-stack");
  std::ofstream(home.home() / ".config" / "com.torvel.oss" / "local-stack" / ".env") << "X=1\n";
  auto app = start({{"TORVEL_SERVER_URL", "::bad"}});
  EXPECT_TRUE(server::read_active_server(app->state).is_local());
  EXPECT_EQ(app->state.local_stack->port(), 9090);
  EXPECT_EQ(server::forward_target(app->state)->href(), "http://127.0.0.1:9090/");
}

TEST_F(Setup, TheServerImageComesFromTheEnvironmentThenTheBundleThenTheDefault) {
  write_config(R"({"port": 0})");
  EXPECT_EQ(start()->state.local_stack->server_image(), local::kDefaultServerImage);

  std::ofstream(resources / "stack-images.json") << R"({"images": ["a:1", "b:2"], "server_image": "b:2", "x": 1})";
  EXPECT_EQ(start()->state.local_stack->server_image(), local::kDefaultServerImage) << "no archive, no manifest";

  // Plain text is enough here: the manifest counts once a file of this name lies beside it.
  std::ofstream(resources / "stack-images.tar") << "tar";
  auto app = start();
  EXPECT_EQ(app->state.local_stack->server_image(), "b:2");
  ASSERT_TRUE(app->state.local_stack->delivered_images());
  EXPECT_EQ(app->state.local_stack->delivered_images()->bundle.images, (std::vector<std::string>{"a:1", "b:2"}));

  EXPECT_EQ(start({{"TORVEL_SERVER_IMAGE", "mine:1"}})->state.local_stack->server_image(), "mine:1");
  // An empty variable is treated as unset, so the bundle's image is used.
  EXPECT_EQ(start({{"TORVEL_SERVER_IMAGE", ""}})->state.local_stack->server_image(), "b:2");

  // The archive is still there, so the missing server_image is what makes set-up ignore this
  // manifest.
  std::ofstream(resources / "stack-images.json") << R"({"images": []})";
  app = start();
  EXPECT_FALSE(app->state.local_stack->delivered_images()) << "a manifest without server_image is ignored";
  EXPECT_EQ(app->state.local_stack->server_image(), local::kDefaultServerImage);
}

TEST_F(Setup, AnEmptyUiDirMeansTheEmbeddedFrontEnd) {
  write_config(R"({"port": 0})");
  auto app = start({{"TORVEL_UI_DIR", ""}});
  auto index = app->state.ui_assets->get("index.html");
  ASSERT_TRUE(index);
  // The same file has two spellings: without a leading slash for the app's assets, with one for
  // the embedded table.
  EXPECT_EQ(index->bytes, ui_assets::get_embedded_file("/index.html"));

  test::TempDir ui;
  std::ofstream(ui / "index.html") << "mine";
  app = start({{"TORVEL_UI_DIR", ui.path().string()}});
  EXPECT_EQ(app->state.ui_assets->get("index.html")->bytes, "mine");
}

// No page load is reported before the reveal, so the main window appears because of the timer
// alone.
TEST_F(Setup, TheSplashTimerShowsTheSplashThenRevealsTheMainWindowOnce) {
  write_config(R"({"port": 0})");
  auto app = start();
  // The fake sleeper returns at once; wait for the timer thread's two posts.
  for (int i = 0; i < 200 && !app->reveal().revealed(); ++i) {
    // Runs the timer thread's posts on this thread; without it the reveal would never happen. The
    // loop gives up after 200 rounds of 5 ms, about one second.
    shell().run_posted();
    std::this_thread::sleep_for(5ms);
  }
  // The second sleep is what remains of 20 seconds after the first: 400 ms + 19600 ms = 20000 ms.
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::nanoseconds>{400ms, 19600ms}));
  EXPECT_TRUE(app->reveal().revealed());
  EXPECT_TRUE(shell().window("main")->visible);
  EXPECT_FALSE(shell().has_window("splash"));
  // A finished page load later changes nothing.
  shell().fire_page_load("main", platform::PageLoadEvent::kFinished, app->origin + "/");
  shell().run_posted();
  EXPECT_EQ(std::count(shell().calls.begin(), shell().calls.end(), "show main"), 1);
}

// The rows run in order on one app, and each starts from the active server the row above left, so
// they cannot be reordered alone.
TEST_F(Setup, ServersChangedSavesAndClearsBrowsingDataOnlyWhenTheActiveServerChanged) {
  write_config(R"({"port": 0})");
  auto app = start();
  struct Case {
    const char* name;
    ActiveServer next;
    bool clears;
    // The text expected in the file, which lacks the final slash that href() gives.
    std::optional<std::string> saved_active;
  };
  const std::vector<Case> cases = {
      {"none to none", ActiveServer::none(), false, std::nullopt},
      {"none to this computer", ActiveServer::local(), true, "local"},
      {"this computer again", ActiveServer::local(), false, "local"},
      {"to a server", ActiveServer::remote(url("https://a.test/")), true, "https://a.test"},
      {"the same server", ActiveServer::remote(url("https://a.test/")), false, "https://a.test"},
      {"another server", ActiveServer::remote(url("https://b.test/")), true, "https://b.test"},
      {"to none", ActiveServer::none(), true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The shell's counter runs on over all rows, so only the difference belongs to this one.
    const int before = shell().browsing_data_clears;
    on_servers_changed(*app, {url("https://a.test/"), url("https://b.test/")}, c.next);
    shell().run_posted();
    EXPECT_EQ(shell().browsing_data_clears - before, c.clears ? 1 : 0) << c.name;
    const auto s = saved();
    EXPECT_EQ(s.active, c.saved_active) << c.name;
    EXPECT_EQ(s.servers, (std::vector<std::string>{"https://a.test", "https://b.test"})) << c.name;
  }
  EXPECT_EQ(std::count(shell().calls.begin(), shell().calls.end(), "reload main"), 0) << "the page is not reloaded";
}

TEST_F(Setup, ThePagesChangesReachTheSettingsFile) {
  write_config(R"({"servers": ["https://a.test"], "active": "https://a.test", "port": 0})");
  auto app = start();
  // Goes through the server state instead of calling on_servers_changed, which shows that set-up
  // connected the two. The new address is not listed yet, so it is also appended.
  server::set_active_server(app->state, ActiveServer::remote(url("https://b.test")));
  auto c = saved();
  EXPECT_EQ(c.servers, (std::vector<std::string>{"https://a.test", "https://b.test"}));
  EXPECT_EQ(c.active, "https://b.test");
}

// " Off " matches despite its spaces and capital, and turns the item off and grey whatever the
// file says. "yes" leaves the choice to the file. Port 70000 is above 65535, so that record is
// dropped with its crash_reports of false, and the item is checked by default.
TEST_F(Setup, TheCrashReportItemFollowsTheEnvironmentThenTheSettingsRecord) {
  crash_endpoint = "https://0123456789abcdef0123456789abcdef@reports.example/42";
  struct Case {
    const char* env;
    const char* file;
    bool enabled, checked;
  };
  const Case cases[] = {
      {" Off ", R"({"crash_reports": true})", false, false},
      {"yes", R"({"crash_reports": false})", true, false},
      {nullptr, R"({"crash_reports": false, "port": 70000})", true, true},  // the record falls back whole
      {nullptr, R"({"crash_reports": null})", true, true},
  };
  std::unique_ptr<DesktopApp> app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // This variable goes through ScopedEnv and not through start()'s map. The guard lasts for one
    // pass of the loop.
    test::ScopedEnv env("TORVEL_CRASH_REPORTS", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    write_config(c.file);
    app.reset();
    app = start();
    const platform::MenuItem* item = shell().menu_item("crash-reports");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->enabled, c.enabled);
    EXPECT_EQ(item->checked, c.checked);
  }
  // The app of the last row is still running, its item checked because null counts as not set.
  // Each click flips the item and saves the new value at once.
  shell().click_menu("crash-reports");  // checked to unchecked
  EXPECT_EQ(saved().crash_reports, false);
  shell().click_menu("crash-reports");
  EXPECT_EQ(saved().crash_reports, true);
}

}  // namespace
}  // namespace torvel::app
