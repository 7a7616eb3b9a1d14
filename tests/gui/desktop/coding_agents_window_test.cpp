// The coding-agents page in the real window: before consent, during a set-up run (the page
// reloads itself while it goes on) and after it. The window's sign-in comes from a cookie the
// server sets on a forwarded answer; the agents are the folders of the temp HOME.

#include "base/encoding.hpp"
#include "desktop_fixture.hpp"
#include "support/raw_http.hpp"

namespace torvel::app {
namespace {

std::string token_for(const std::string& user, const std::string& username) {
  const std::string claims = R"({"sub":")" + user + R"(","username":")" + username + R"("})";
  return "h." + base::base64_encode(claims, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded) + ".s";
}

// The page is painted a moment after its text can be copied.
void painted() { std::this_thread::sleep_for(2s); }

TEST_F(DesktopWindow, CodingAgentsPageBeforeDuringAndAfterASetUpRun) {
  FakeTorvelServer server;
  answer_like_torvel(server);
  const std::string token = token_for("3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "ann");
  server.set_handler("GET", "/api/auth/session", [token](const auto&) {
    return FakeAnswer::json(200, "{}").header("Set-Cookie", "access_token=" + token + "; Path=/; HttpOnly");
  });
  // Each registration takes a while, so the run is seen going on.
  server.set_handler("POST", "/api/agents/coding-integrations", [](const testing::FakeRequest& r) {
    const std::string id = r.body.substr(r.body.find(":\"") + 2, r.body.rfind('"') - r.body.find(":\"") - 2);
    FakeAnswer a = FakeAnswer::json(200, R"({"name":"agent-)" + id + R"(","created":true})");
    a.fault = testing::FakeFault::kDelay;
    a.delay = 2500ms;
    return a;
  });
  for (const char* dir : {".claude", ".codex", ".config/opencode"}) fs::create_directories(home_.path() / dir);
  fs::create_directories(config_file().parent_path());
  std::ofstream(config_file()) << R"({"servers": [")" << server.url() << R"("], "active": ")" << server.url()
                               << R"(", "port": 0})";
  launch();
  ASSERT_TRUE(wait_until([&] { return visible(false); }, 20s)) << app_log();
  ASSERT_TRUE(wait_for_front_end());
  const std::uint16_t port = *saved().port;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto raw = [&](const std::string& method, const std::string& path, const std::string& extra = {}) {
    return test::raw_request(port, method + " " + path + " HTTP/1.1\r\nHost: " + host + extra, "");
  };

  // Server → Coding Agents… (the Server menu's third item).
  for (const char* key : {"F10", "Right", "Right", "Down", "Down", "Down", "Return"}) x_->press(key);
  std::string page = wait_for_text("Back to Torvel");
  EXPECT_NE(page.find("Sign in to a Torvel server in this window and press Set up"), std::string::npos) << page;
  EXPECT_NE(page.find("Claude Code"), std::string::npos) << page;
  EXPECT_EQ(page.find("Set up now"), std::string::npos) << "no sign-in yet";
  painted();
  shot("10-coding-agents-before");

  // The window signs in (the forwarded answer sets the cookie), then the user agrees.
  EXPECT_EQ(raw("GET", "/api/auth/session").all("Set-Cookie").size(), 1u);
  x_->press("ctrl+r");
  page = wait_for_text("Set up now");
  ASSERT_NE(page.find("Set up now"), std::string::npos) << page << app_log();
  const auto started = raw("POST", "/__torvel/coding-agents/start", "\r\nOrigin: http://" + host);
  EXPECT_EQ(started.status, 202u) << started.body;
  x_->press("ctrl+r");
  page = wait_for_text("Setting up…");
  EXPECT_NE(page.find("Last set up for 127.0.0.1:"), std::string::npos) << page;
  painted();
  shot("11-coding-agents-during");

  // The page reloads itself until the run is over.
  EXPECT_TRUE(wait_until([&] {
    page = x_->copy_all_text();
    return page.find("Set up again") != std::string::npos;
  }, 60s)) << page << app_log();
  for (const char* line : {"Claude Code: registered as agent-claude.", "Codex: registered as agent-codex.",
                           "OpenCode: registered as agent-opencode."})
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  EXPECT_EQ(page.find("Setting up…"), std::string::npos);
  painted();
  shot("12-coding-agents-after");
  const auto state = raw("GET", "/__torvel/coding-agents/state");
  EXPECT_NE(state.body.find(R"("consent":"granted")"), std::string::npos) << state.body;
  EXPECT_NE(state.body.find(R"("signed_in":true)"), std::string::npos) << state.body;
  EXPECT_EQ(state.body.find(R"("phase":"failed")"), std::string::npos) << state.body;
}

}  // namespace
}  // namespace torvel::app
