// The real application on a private X server: the splash, then the main window at the loopback
// origin revealed once; then, with the keyboard as a user would, connecting to a server through
// the connect page, the status page, switching and removing a server. Each step leaves a
// screenshot under the build folder (gui-artifacts/desktop).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"
#include "x_session.hpp"

namespace torvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeTorvelServer;

const fs::path kModule = fs::path(TORVEL_EXE).parent_path() / "torvel-desktop-shell.so";
const fs::path kArtifacts = fs::path(TORVEL_BINARY_DIR) / "gui-artifacts" / "desktop";

// Answers like a Torvel server; the first /health waits `first_delay`.
void answer_like_torvel(FakeTorvelServer& server, std::chrono::milliseconds first_delay = 0ms) {
  if (first_delay > 0ms) {
    FakeAnswer slow = FakeAnswer::text(200, "ok");
    slow.fault = testing::FakeFault::kDelay;
    slow.delay = first_delay;
    server.push("GET", "/health", std::move(slow));
  }
  server.set_handler("GET", "/health", [](const auto&) { return FakeAnswer::text(200, "ok"); });
  server.set_handler("GET", "/api/me", [](const auto&) { return FakeAnswer::json(401, R"({"detail":"sign in"})"); });
}

using test::wait_until;

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XSession::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    if (!fs::exists(kModule)) GTEST_SKIP() << "WebKitGTK is not installed: " << kModule << " was not built";
    x_ = std::make_unique<test::XSession>();
  }
  void TearDown() override {
    if (app_ > 0) {
      ::kill(app_, SIGTERM);
      ::waitpid(app_, nullptr, 0);
    }
  }

  fs::path config_file() const { return home_.path() / ".config" / "com.torvel.oss" / "desktop.json"; }
  DesktopConfig saved() const { return load_desktop_config(config_file()); }

  void launch() { app_ = spawn_app(); }
  pid_t spawn_app() {
    return test::spawn_app(TORVEL_EXE, test::app_env(home_.path(), x_->display()), home_.path() / "app.log");
  }
  // Exit code of a process that must end within `limit`; nothing when it does not.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
  }
  std::string app_log() const {
    std::ifstream in(home_.path() / "app.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The application's windows, by their shape: the splash is the 360 x 240 one.
  std::optional<test::XWindow> window(bool splash) {
    for (const auto& w : x_->client_windows())
      if (w.title == "Torvel" && ((w.width == 360 && w.height == 240) == splash)) return w;
    return std::nullopt;
  }
  bool visible(bool splash) {
    auto w = window(splash);
    return w && w->viewable;
  }

  // Waits until the main window's page text holds `text` (copied as a user would).
  std::string wait_for_text(const std::string& text) {
    std::string seen;
    wait_until([&] {
      seen = x_->copy_all_text();
      return seen.find(text) != std::string::npos;
    }, 15s);
    return seen;
  }
  // Waits until the main window shows the front-end (none of the app's own pages).
  bool wait_for_front_end() {
    return wait_until([&] {
      const std::string text = x_->copy_all_text();
      return !text.empty() && text.find("Server address") == std::string::npos &&
             text.find("Connection status") == std::string::npos;
    }, 15s);
  }
  void tab(int times) {
    for (int i = 0; i < times; ++i) x_->press("Tab");
  }
  void shot(const std::string& name) { x_->screenshot(kArtifacts / (name + ".png")); }

  test::TempDir home_;
  std::unique_ptr<test::XSession> x_;
  pid_t app_ = -1;
};

TEST_F(DesktopWindow, SplashThenMainWindowThenConnectStatusSwitchAndRemove) {
  FakeTorvelServer first, second;
  // The first server answers slowly once, so the main page is still loading when the splash is due.
  answer_like_torvel(first, 2500ms);
  answer_like_torvel(second);
  const std::string first_url = first.url(), second_url = second.url();
  fs::create_directories(config_file().parent_path());
  std::ofstream(config_file()) << R"({"servers": [")" << first_url << R"("], "active": ")" << first_url
                               << R"(", "port": 0})";
  launch();

  // 1. The splash shows while the main page loads; the main window stays hidden.
  ASSERT_TRUE(wait_until([&] { return visible(true); }, 15s)) << app_log();
  EXPECT_FALSE(visible(false));
  shot("01-splash");

  // 2. The page finishes: the main window is shown and the splash closed.
  ASSERT_TRUE(wait_until([&] { return visible(false); }, 15s)) << app_log();
  EXPECT_TRUE(wait_until([&] { return !window(true); }, 5s)) << "the splash closes with the reveal";
  const auto port = saved().port;
  ASSERT_TRUE(port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(*port);
  // The front-end came from the loopback origin, after its check of the active server there.
  EXPECT_TRUE(wait_for_front_end());
  EXPECT_GE(first.request_count(), 2u);
  shot("02-main");
  // Revealed once: it stays, and the splash never comes back, also when the app is started again
  // (the second launch hands over to the running one and ends).
  EXPECT_EQ(wait_exit(spawn_app(), 10s), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(visible(false));
  EXPECT_FALSE(window(true));
  EXPECT_EQ(::waitpid(app_, nullptr, WNOHANG), 0) << "the first instance runs on";

  // 3. Server → Servers… (Ctrl+Shift+K), then type the second server's address into the form.
  x_->press("ctrl+shift+k");
  std::string page = wait_for_text("Server address");
  ASSERT_NE(page.find("Connect to your team’s server"), std::string::npos) << page;
  // Focus order: this computer's status link and Open button, the first server's Remove, the address.
  tab(4);
  x_->type(second_url.substr(std::string("http://").size()));
  shot("03-connect-typed");
  x_->press("Return");
  ASSERT_TRUE(wait_until([&] { return saved().active == second_url; }, 15s)) << app_log();
  EXPECT_EQ(saved().servers, (std::vector<std::string>{first_url, second_url}));
  EXPECT_GE(second.request_count(), 2u) << "the connect page checked the server";
  EXPECT_TRUE(wait_for_front_end());
  shot("04-connected");

  // 4. Server → Connection Status… through the menu bar (F10, then the Server menu's fourth item).
  x_->press("F10");
  x_->press("Right");
  x_->press("Right");
  x_->press("Down");
  x_->press("Down");
  x_->press("Down");
  x_->press("Down");
  x_->press("Return");
  page = wait_for_text("Connection status");
  EXPECT_NE(page.find("Connected. The server answers like Torvel does."), std::string::npos) << page;
  EXPECT_NE(page.find(second_url), std::string::npos) << page;
  EXPECT_NE(page.find(origin), std::string::npos) << "the app address is the loopback origin: " << page;
  shot("05-status");

  // 5. Back on the servers page, open the first server again: this computer's link and Open,
  // then the first server's Open.
  x_->press("ctrl+shift+k");
  wait_for_text("Server address");
  tab(3);
  x_->press("Return");
  ASSERT_TRUE(wait_until([&] { return saved().active == first_url; }, 15s)) << app_log();
  EXPECT_TRUE(wait_for_front_end());
  shot("06-switched");

  // 6. Remove the second server. Opening moved the first server to the end of the list, so the
  // second one now comes first: this computer's link and Open, then its Open and Remove.
  x_->press("ctrl+shift+k");
  page = wait_for_text("Server address");
  ASSERT_LT(page.find(second_url), page.find(first_url)) << page;
  tab(4);
  x_->press("Return");
  ASSERT_TRUE(wait_until([&] { return saved().servers == std::vector<std::string>{first_url}; }, 15s)) << app_log();
  EXPECT_EQ(saved().active, first_url);
  // The page comes back without it (the copy may still catch the page before the post).
  EXPECT_TRUE(wait_until([&] {
    page = x_->copy_all_text();
    return page.find("Server address") != std::string::npos && page.find(second_url) == std::string::npos;
  }, 15s)) << page;
  shot("07-removed");
}

}  // namespace
}  // namespace torvel::app
