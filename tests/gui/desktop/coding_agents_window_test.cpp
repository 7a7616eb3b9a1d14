// The whole road of coding agents in the real window: the page before consent, the sign-in (a
// cookie the server sets on a forwarded answer reaches the hand-off), consent by POST, the set-up
// run connecting the agents of the temp HOME and importing their past sessions while it reports
// its progress to the server, the page during the run (it reloads itself) and after it.

#include "desktop_fixture.hpp"
#include "base/json.hpp"
#include "support/past_sessions.hpp"
#include "support/raw_http.hpp"
#include "support/sign_in_token.hpp"

namespace torvel::app {
namespace {

std::string token_for(const std::string& user, const std::string& username) {
  return test::sign_in_token({{"sub", user}, {"username", username}});
}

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
  for (int i = 0; i < 3; ++i) server.push("POST", testing::kEventBatchRoute, FakeAnswer::delayed(2500ms));
  const test::PastSessions past = test::fill_past_sessions(home_.path(), base::system_clock().now());
  // The agents' commands on PATH, as an install leaves them.
  const fs::path bin = home_.path() / "bin";
  for (const char* name : {"claude", "codex", "opencode"}) {
    fs::create_directories(bin);
    std::ofstream(bin / name) << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  fs::create_directories(config_file().parent_path());
  std::ofstream(config_file()) << R"({"servers": [")" << server.url() << R"("], "active": ")" << server.url()
                               << R"(", "port": 0})";
  app_ = test::launch_app(TORVEL_EXE, home_.path(), x_->display(), bin.string() + ":/usr/bin:/bin");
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
  shot_page("10-coding-agents-before");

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
  shot_page("11-coding-agents-during");

  // Past sessions imported, their turns on their way: each batch is answered late.
  EXPECT_TRUE(wait_until([&] {
    page = x_->copy_all_text();
    return page.find("waiting to send; the app keeps retrying while it is open.") != std::string::npos;
  }, 40s)) << page << app_log();
  shot_page("12-coding-agents-sending");

  // The page reloads itself until the run is over.
  EXPECT_TRUE(wait_until([&] {
    page = x_->copy_all_text();
    return page.find("Set up again") != std::string::npos;
  }, 60s)) << page << app_log();
  for (const char* line : {"Claude Code: registered as agent-claude.", "Codex: registered as agent-codex.",
                           "OpenCode: registered as agent-opencode.", "Cursor CLI: registered as agent-cursor.",
                           "Claude Code: imported 3 turns from 2 past sessions.",
                           "Codex: imported 4 turns from 2 past sessions.",
                           "OpenCode: imported 3 turns from 3 past sessions.",
                           "Cursor CLI: imported 2 turns from 2 past sessions; 1 couldn’t be read."})
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  EXPECT_EQ(page.find("Setting up…"), std::string::npos);
  shot_page("13-coding-agents-after");
  const auto state = raw("GET", "/__torvel/coding-agents/state");
  EXPECT_NE(state.body.find(R"("consent":"granted")"), std::string::npos) << state.body;
  EXPECT_NE(state.body.find(R"("signed_in":true)"), std::string::npos) << state.body;
  EXPECT_EQ(state.body.find(R"("phase":"failed")"), std::string::npos) << state.body;

  // The server got every imported turn once, and the run's progress up to its final report.
  const auto received = server.received_event_ids();
  EXPECT_EQ(received.size(), past.turns());
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), past.turns());
  std::vector<std::string> phases;
  for (const auto& r : server.requests()) {
    if (r.method == "POST" && r.target == testing::kEventBatchRoute) EXPECT_EQ(r.authorization, "Bearer " + token);
    if (r.method == "PUT" && r.target.rfind("/api/me/coding-agents/sync/", 0) == 0)
      phases.push_back(base::parse_json(r.body)["phase"]);
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "discovering");
  EXPECT_EQ(phases.back(), "done");
}

}  // namespace
}  // namespace torvel::app
