// The local stack's pages over the real loopback listener, with the fake `docker`.

#include "server/pages/local_pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "coding_agents/capture/server_link.hpp"
#include "integration/loopback/loopback_fixture.hpp"
#include "local/local_actions.hpp"
#include "server/pages/local_account.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/local_stack_fixture.hpp"

namespace torvel::server {
namespace {

using namespace std::chrono_literals;
using local::LocalStackState;
using local::LocalStep;
using S = LocalStep;

// `post` starts its header block with this line and joins further headers to it with CRLF, so it
// carries no line end of its own.
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

// A loopback server whose state is tied to a stack that talks to the fake `docker`. The stack
// exists before `SetUp` runs, since `f` is built with the fixture; `attach` then restarts the
// server around it. Tests drive the pages with `request` and `post`, and set up or inspect the
// outcome directly through `f->stack`, `f->docker` and `state_`.
class LocalPages : public LoopbackTest {
 protected:
  // The base set-up comes first because `attach` goes through `restart`.
  void SetUp() override {
    LoopbackTest::SetUp();
    attach();
  }
  // The local server becomes the active one only when both flags are true, so `attach(false)`
  // leaves the active server alone as well. Each call installs a fresh `CodingAgentsState`: a test
  // that sets a hook on it must do so after the last `attach`.
  void attach(bool with_stack = true, bool active = true) {
    restart([&](ServerState& s) {
      if (with_stack) s.local_stack = f->stack;
      s.coding_agents = std::make_shared<CodingAgentsState>();
      if (active && with_stack) s.active_server->set(ActiveServer::local());
    });
  }
  // With `origin` false the Origin header is left out, and nothing else changes; that is how the
  // tests reach the 403 answers.
  test::RawAnswer post(const std::string& path, const std::string& body, bool origin = true) {
    return request("POST", path, kForm + (origin ? "\r\nOrigin: " + app() : ""), body);
  }
  // Declared before `f`, whose options take its address: members are built in this order and
  // destroyed in reverse, so the clock outlives the stack.
  base::FakeTime time;
  std::unique_ptr<testing::StackFixture> f = std::make_unique<testing::StackFixture>(testing::StackOptions{.time = &time});
};

// Renders the block straight from a stack, with no listener, so it needs its own clock and stack.
// It goes through a working state, a failed one and a ready one, in that order, on the same stack.
TEST(LocalProgressBlock, GoldenRenderings) {
  base::FakeTime time;
  testing::StackFixture f({.time = &time});
  const std::vector<LocalStep> plan = {S::kCheckDocker,   S::kPrepare,       S::kLoadImages,  S::kAdminAccount,
                                       S::kStartServices, S::kWaitForServer, S::kSetPassword};
  // The step index counts from 0, so 2 is shown as "Step 3 of 7". The 35% also holds the images of
  // the current step: (2 + 3/7) / 7 = 34.7%, rounded; whole steps alone would give 29%.
  f.stack->with_progress([&](auto& p) { p = local::LocalProgress{plan, 2, time.steady_now(), local::ImageCount{3, 7}}; });
  f.stack->set_status(local::LocalStackStatus::with(LocalStackState::kWorking, "Loading…"));
  // The step started at the clock's present time, so this is its whole elapsed time, one second
  // short of the switch to minutes.
  time.advance(59s);
  auto view = local_progress_view(*f.stack);
  ASSERT_TRUE(view);
  std::string block = render_progress_block(*view, "Loading…");
  EXPECT_NE(block.find("aria-valuenow=\"35\"><span style=\"width:35%\"></span></div>"), std::string::npos) << block;
  EXPECT_NE(block.find("<div class=\"bar-meta\"><span role=\"status\">Loading…</span><span>Step 3 of 7 · 35%</span></div>"),
            std::string::npos);
  EXPECT_NE(block.find("<li class=\"current\" aria-current=\"step\"><span class=\"dot\" aria-hidden=\"true\"></span>Load "
                       "Torvel into Docker<small>3 of 7 images · 59 s</small></li>"),
            std::string::npos);
  // `kCheckDocker` is at index 0, before the current index 2, and is therefore rendered as done.
  EXPECT_NE(block.find("<li class=\"done\"><span class=\"dot\" aria-hidden=\"true\">✓</span>Check Docker</li>"),
            std::string::npos);

  // Replaces the progress as a whole, with a new start time. Without an image count only finished
  // steps add to the bar: 4/7 = 57.1%, shown as 57%, and index 4 is step 5.
  f.stack->with_progress([&](auto& p) { p = local::LocalProgress{plan, 4, time.steady_now(), std::nullopt}; });
  f.stack->set_status(local::LocalStackStatus::with(LocalStackState::kFailed, "boom"));
  time.advance(61s);
  view = local_progress_view(*f.stack);
  block = render_progress_block(*view, std::nullopt);
  EXPECT_TRUE(block.starts_with("<div class=\"bar failed\""));
  EXPECT_NE(block.find("<span>Stopped at step 5 of 7 · 57%</span>"), std::string::npos) << block;
  EXPECT_NE(block.find("<li class=\"failed\"><span class=\"dot\" aria-hidden=\"true\">!</span>Start Torvel’s services</li>"),
            std::string::npos);
  // One value on each side of the minute: below 60 s only seconds are shown, from there minutes
  // and seconds.
  EXPECT_EQ(elapsed_text(59s), "59 s");
  EXPECT_EQ(elapsed_text(61s), "1 min 1 s");
  // The test does not clear the progress itself; moving to Ready is enough for the view to be
  // empty.
  f.stack->set_status(local::LocalStackStatus::with(LocalStackState::kReady));
  EXPECT_FALSE(local_progress_view(*f.stack));
}

// Malformed forms get 422, a well-formed form with an unknown action 400, and a valid action
// without an Origin 403. The last check needs a server without a stack, so it comes after
// everything that looks at `f->stack` or the state set up here.
TEST_F(LocalPages, TheActionPostRefusesBadInputAndStartsNothing) {
  // Put in place so that the test can show that refused posts leave an earlier server check
  // untouched.
  state_.verified_server->value = VerifiedServer{"http://127.0.0.1:8080/", {}};
  struct Case {
    std::string body;
    bool origin;
    unsigned status;
    std::string text;
  };
  // Action names are case-sensitive, hence "Start" in the first row. The last row sends a valid
  // action, so the missing Origin is the only thing that can refuse it.
  const Case cases[] = {
      {"action=Start", true, 400, "Unknown action."},
      {"action=start&action=stop", true, 422, "Failed to deserialize form body: duplicate field `action`"},
      {"other=1", true, 422, "Failed to deserialize form body: missing field `action`"},
      {"action=start", false, 403, "This request has to come from the app itself."},
  };
  for (const auto& c : cases) {
    auto a = post("/__torvel/local", c.body, c.origin);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text) << c.body;
  }
  // Looked at once after the loop, which covers all four posts: had one of them started the stack,
  // the state would have moved on.
  EXPECT_EQ(f->stack->status().state, LocalStackState::kNotStarted);
  EXPECT_TRUE(state_.verified_server->value) << "the check is kept";
  // From here the server has no stack. The action posted is a valid one, so the 404 comes from the
  // missing stack and not from the form.
  attach(false);
  EXPECT_EQ(post("/__torvel/local", "action=restart").body, "This build has no local stack.");
  EXPECT_EQ(post("/__torvel/local", "action=restart").status, 404u);
}

TEST_F(LocalPages, TwoResetsAtOnceStartOneActionAndPagesAnswerMeanwhile) {
  std::filesystem::create_directories(f->dir());
  std::ofstream(f->dir() / ".env") << "ADMIN_USERNAME=ada\n";  // set up: the page shows the progress
  // Holds the winning reset in its first step for 1.5 s. The busy answer, "Step 1 of 8" and the
  // "Looking for Docker…" line below all depend on the requests being made within that time.
  f->docker.on("info *").delay(1500ms);
  // The two colour sequences must vanish whole, while of the last sequence the page keeps the "B":
  // the expected log is "red plain B".
  f->docker.on("compose * logs *").out("\x1b[31mred\x1b[0m plain \x1b(B\n");
  // Both posts run on their own threads, so the second is sent without waiting for the answer to
  // the first.
  auto one = std::async(std::launch::async, [&] { return post("/__torvel/local/reset", ""); });
  auto two = std::async(std::launch::async, [&] { return post("/__torvel/local/reset", ""); });
  std::vector<test::RawAnswer> answers = {one.get(), two.get()};
  // Which post wins is not fixed, so the answers are counted by kind instead of being compared by
  // position.
  int redirects = 0, busy = 0;
  for (const auto& a : answers) {
    if (a.status == 303 && a.header("Location") == "/__torvel/local") ++redirects;
    if (a.status == 200 && a.body.find("<h1>Torvel is busy</h1>") != std::string::npos) ++busy;
  }
  EXPECT_EQ(redirects, 1);
  EXPECT_EQ(busy, 1);
  // While Docker answers slowly, the pages answer.
  auto page = request("GET", "/__torvel/local");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"2;url=/__torvel/local\">"), std::string::npos);
  // Eight is the length of a reset's step list without images to load: Docker is checked twice,
  // before the deletion and again for the start.
  EXPECT_NE(page.body.find("Step 1 of 8"), std::string::npos);
  auto logs = request("GET", "/__torvel/local/logs");
  EXPECT_NE(logs.body.find("<pre class=\"log\">red plain B</pre>"), std::string::npos) << logs.body;
  EXPECT_NE(logs.body.find("Looking for Docker…"), std::string::npos);
  EXPECT_EQ(request("GET", "/__torvel/local/reset/state").body, R"({"desktop":true,"resettable":true})");
  // Without an Origin the answer is 403, not the 200 of the busy page, even though an action is
  // running.
  EXPECT_EQ(post("/__torvel/local/reset", "", false).status, 403u);
}

TEST_F(LocalPages, TheAccountFormChecksItsRulesInOrder) {
  struct Case {
    std::string username, password, confirm, message;
  };
  const std::string good = "Good-password-1";
  // From the sixth row to the last but one the confirmation is a wrong "x", yet the message is
  // about the password: the comparison of the two comes last. Limits are tested one step outside:
  // 65 characters of username, 11 and 65 of password. In the 72-byte row each é takes two bytes,
  // so 30 + 22 × 2 = 74 bytes would already be too many at only 52 characters.
  const Case cases[] = {
      {"", good, good, "Choose a username of 1 to 64 characters."},
      {std::string(65, 'a'), good, good, "Choose a username of 1 to 64 characters."},
      {"ad min", good, good, "Use only letters, digits, dots, dashes and underscores in the username."},
      {"ad@min", good, good, "Use only letters, digits, dots, dashes and underscores in the username."},
      {"adé", good, good, "Use only letters, digits, dots, dashes and underscores in the username."},
      {"admin", std::string(30, 'x') + "ééééééééééééééééééééééé", "x", "Use at most 72 bytes."},
      {"admin", "Short-pw-1!", "x", "Use at least 12 characters."},
      {"admin", "Aa1!" + std::string(61, 'x'), "x", "Use at most 64 characters."},
      {"admin", "NO-LOWER-CASE-1", "x", "Add a lowercase letter."},
      {"admin", "no-upper-case-1", "x", "Add an uppercase letter."},
      {"admin", "No-digits-here!", "x", "Add a digit."},
      {"admin", "NoSymbolsHere12", "x", "Add a symbol (anything that isn’t a letter or digit)."},
      {"admin", good, good + "x", "The two passwords don’t match."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admin_account_problem(c.username, c.password, c.confirm), c.message) << c.username << " " << c.password;
  // The É also serves as the uppercase letter, and the username uses each kind of punctuation that
  // is allowed. Non-ASCII letters are accepted in passwords only; "adé" is refused above as a
  // username.
  EXPECT_EQ(admin_account_problem("a.b-c_9", "ÉÉÉÉÉÉÉÉÉÉé 1", "ÉÉÉÉÉÉÉÉÉÉé 1"), std::nullopt)
      << "a non-ASCII lowercase letter and a space count";

  // Over the listener: the username is trimmed; a failure keeps it and sends no password back.
  auto a = post("/__torvel/local/account", "username=+ada+&password=short&confirm=short");
  EXPECT_EQ(a.status, 200u);
  EXPECT_NE(a.body.find("Use at least 12 characters."), std::string::npos);
  EXPECT_NE(a.body.find("value=\"ada\""), std::string::npos);
  // Searches the whole page for the password, so this holds only while the page's own wording does
  // not contain "short".
  EXPECT_EQ(a.body.find("short"), std::string::npos);
  // `confirm` is missing, which fails as a malformed form before the account rules give their 200
  // page.
  EXPECT_EQ(post("/__torvel/local/account", "username=ada&password=x").status, 422u);
  EXPECT_FALSE(f->stack->pending_account());
}

TEST_F(LocalPages, TheSettingsFilesNameWinsAndASecondSubmissionIsRefused) {
  std::filesystem::create_directories(f->dir());
  std::ofstream(f->dir() / ".env") << "ADMIN_USERNAME=root.admin\nADMIN_PASSWORD=x\n";
  // An empty marker file next to the settings. With both in place the page offers the account
  // form, and the username is a hidden field taken from `.env`.
  std::ofstream(f->dir() / ".account-pending");
  auto page = request("GET", "/__torvel/local");
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"username\" value=\"root.admin\">"), std::string::npos);
  f->docker.on("info *").delay(1000ms);  // the start waits here, so the form's account stays pending
  auto a = post("/__torvel/local/account", "username=other&password=Good-password-1&confirm=Good-password-1");
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header("Location"), "/__torvel/local");
  ASSERT_TRUE(f->stack->pending_account());
  EXPECT_EQ(f->stack->pending_account()->username, "root.admin");
  // The input passes all the account rules, so the 409 can only come from the account submitted
  // before.
  auto again = post("/__torvel/local/account", "username=x&password=Good-password-1&confirm=Good-password-1");
  EXPECT_EQ(again.status, 409u);
  EXPECT_NE(again.body.find("<h1>Your admin account is already set up</h1>"), std::string::npos);
}

TEST_F(LocalPages, TheOneTimeSigninWorksOnceAndFor120Seconds) {
  std::filesystem::create_directories(f->dir());
  std::ofstream(f->dir() / ".env") << "ADMIN_USERNAME=ada\n";
  EXPECT_EQ(request("GET", "/__torvel/local/signin").body,
            "Failed to deserialize query string: missing field `once`");
  // The stored time is the fake clock's present, from which the 120 seconds count; 600 is the
  // token's own lifetime and comes back as the cookie's Max-Age.
  auto pending = [&](std::string nonce) {
    f->stack->set_pending_signin(local::PendingLocalSignin{std::move(nonce), "tok", 600, time.steady_now()});
  };
  pending("n1");
  auto wrong = request("GET", "/__torvel/local/signin?once=n2");
  EXPECT_EQ(wrong.status, 303u);
  EXPECT_EQ(wrong.header("Set-Cookie"), std::nullopt);
  // Once the stack is ready, its page sends the browser on to the sign-in address, nonce included,
  // which shows that the nonce is still pending.
  f->stack->set_status(local::LocalStackStatus::with(LocalStackState::kReady));
  EXPECT_NE(request("GET", "/__torvel/local").body.find("content=\"0;url=/__torvel/local/signin?once=n1\""),
            std::string::npos)
      << "the wrong nonce left it in place";
  auto right = request("GET", "/__torvel/local/signin?once=n1");
  EXPECT_EQ(right.header("Location"), "/");
  EXPECT_EQ(right.header("Set-Cookie"), "access_token=tok; HttpOnly; Path=/; SameSite=Strict; Max-Age=600");
  // The request that sets the cookie also hands the same token to the coding agents, together with
  // the local server's address.
  auto handed = state_.coding_agents->signin();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->server_url, "http://127.0.0.1:8080/");
  EXPECT_EQ(handed->token, "tok");
  EXPECT_EQ(request("GET", "/__torvel/local/signin?once=n1").header("Set-Cookie"), std::nullopt) << "used";
  pending("n3");
  // One second past the limit.
  time.advance(121s);
  EXPECT_EQ(request("GET", "/__torvel/local/signin?once=n3").header("Set-Cookie"), std::nullopt) << "too old";
  // With no usable sign-in left, the ready page leads straight to the start page.
  EXPECT_NE(request("GET", "/__torvel/local").body.find("content=\"0;url=/\""), std::string::npos);
}

TEST_F(LocalPages, TheOneTimeSigninIsSpentWithoutEffectOnceAnotherServerIsActive) {
  test::TempHome home;
  testing::FakeTorvelServer remote;
  remote.push("GET", "/health", testing::FakeAnswer::text(200, "ok"));
  remote.push("GET", "/api/me", testing::FakeAnswer::json(401, "{}"));
  // The hand-off's file work as set-up installs it: a sign-in handed over lands in servers.json.
  std::atomic<int> handed{0};
  state_.coding_agents->on_new_signin = [&handed](const ServerState& s, const ServerSignin& signin) {
    ++handed;
    save_routing_signin(s, signin);
  };
  // Distinctive enough that finding it in a header of the remote server could not be chance.
  const std::string token = "local-admin-token-7f3a";
  f->stack->set_pending_signin(local::PendingLocalSignin{"n1", token, 600, time.steady_now()});

  auto switched = post("/__torvel/connect", "server=http%3A%2F%2F127.0.0.1%3A" + std::to_string(remote.port()) + "%2F");
  ASSERT_EQ(switched.status, 303u);
  ASSERT_EQ(switched.header("Location"), "/");
  ASSERT_TRUE(read_active_server(state_).url()) << "the remote server is active";

  auto a = request("GET", "/__torvel/local/signin?once=n1");
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header("Location"), "/");
  EXPECT_EQ(a.header("Set-Cookie"), std::nullopt);
  EXPECT_EQ(handed.load(), 0);
  EXPECT_FALSE(state_.coding_agents->signin());
  EXPECT_FALSE(std::filesystem::exists(coding_agents::servers_file_path()));

  // What the browser sends next (with the cookie it was given, if any) reaches the remote server
  // without the local token.
  const auto cookie = a.header("Set-Cookie");
  // Sends back what a browser would: only the name and value before the first `;`, without the
  // cookie's attributes.
  request("GET", "/api/me", cookie ? "Cookie: " + cookie->substr(0, cookie->find(';')) : "");
  // Makes sure that requests did arrive, since the loop below would also pass on an empty list.
  ASSERT_GE(remote.request_count(), 3u);
  for (const auto& r : remote.requests())
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(token), std::string::npos) << name << ": " << value;

  // The nonce was spent: it does nothing even with this computer active again.
  set_active_server(state_, ActiveServer::local());
  a = request("GET", "/__torvel/local/signin?once=n1");
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header("Set-Cookie"), std::nullopt);
  EXPECT_EQ(handed.load(), 0);
}

}  // namespace
}  // namespace torvel::server
