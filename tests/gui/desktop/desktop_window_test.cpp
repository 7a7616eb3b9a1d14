// The real application on a private X server: the splash, then the main window at the loopback
// origin revealed once; then, with the keyboard as a user would, connecting to a server through
// the connect page, the status page, switching and removing a server. Each step leaves a
// screenshot under the build folder (gui-artifacts/desktop).

#include "desktop_fixture.hpp"

namespace torvel::app {
namespace {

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
  EXPECT_TRUE(x_->wait_drawn(*window(true))) << "the splash is drawn";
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
  shot_page("02-main");
  // Revealed once: it stays, and the splash never comes back, also when the app is started again
  // (the second launch hands over to the running one and ends).
  EXPECT_EQ(wait_exit(spawn_app(), 10s), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(visible(false));
  EXPECT_FALSE(window(true));
  EXPECT_EQ(::waitpid(app_, nullptr, WNOHANG), 0) << "the first instance runs on";

  // 3. Server → Servers… (Ctrl+Shift+K), then type the second server's address into the form.
  x_->press("ctrl+shift+k");
  std::string page = wait_for_text(std::string(kConnectHint));
  ASSERT_NE(page.find("Connect to your team’s server"), std::string::npos) << page;
  x_->drop_selection(*window(false));
  // Focus order: this computer's status link and Open button, the first server's Remove, the address.
  tab(4);
  x_->type(second_url.substr(std::string("http://").size()));
  shot("03-connect-typed");
  x_->press("Return");
  ASSERT_TRUE(wait_until([&] { return saved().active == second_url; }, 15s)) << app_log();
  EXPECT_EQ(saved().servers, (std::vector<std::string>{first_url, second_url}));
  EXPECT_GE(second.request_count(), 2u) << "the connect page checked the server";
  EXPECT_TRUE(wait_for_front_end());
  shot_page("04-connected");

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
  shot_page("05-status");

  // 5. Back on the servers page, open the first server again: this computer's link and Open,
  // then the first server's Open.
  x_->press("ctrl+shift+k");
  wait_for_text(std::string(kConnectHint));
  tab(3);
  x_->press("Return");
  ASSERT_TRUE(wait_until([&] { return saved().active == first_url; }, 15s)) << app_log();
  EXPECT_TRUE(wait_for_front_end());
  shot_page("06-switched");

  // 6. Remove the second server. Opening moved the first server to the end of the list, so the
  // second one now comes first: this computer's link and Open, then its Open and Remove.
  x_->press("ctrl+shift+k");
  page = wait_for_text(std::string(kConnectHint));
  ASSERT_LT(page.find(second_url), page.find(first_url)) << page;
  tab(4);
  x_->press("Return");
  ASSERT_TRUE(wait_until([&] { return saved().servers == std::vector<std::string>{first_url}; }, 15s)) << app_log();
  EXPECT_EQ(saved().active, first_url);
  // The page comes back without it (the copy may still catch the page before the post).
  EXPECT_TRUE(wait_until([&] {
    page = x_->copy_all_text();
    return page.find(kConnectHint) != std::string::npos && page.find(second_url) == std::string::npos;
  }, 15s)) << page;
  shot_page("07-removed");
}

}  // namespace
}  // namespace torvel::app
