// `agents token` through the built executable: the exact bytes on success, and on every failure
// one "torvel: " line on standard error, nothing on standard output, status 1.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "integration/routing/routing_fixture.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using base::Json;
using torvel::testing::FakeAnswer;
using torvel::testing::FakeTorvelServer;
using torvel::test::write_text;

namespace {

// The sign-in token and the binding's principal_id are both built from this id, so the default
// set-up passes the same-user check. The "other user" case changes the token side alone.
constexpr const char* kUser = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kTokenRoute = "/api/agents/agent-7/llm-token";
// The expiry carries a +02:00 offset and milliseconds on purpose: 02:00:00.250+02:00 is
// 00:00:00.250Z, so the OpenCode output shows whether the time was converted to UTC with its
// fraction kept.
constexpr const char* kCredential = R"({"data":{"token":"route-tok","expires_at":"2030-01-01T02:00:00.250+02:00"}})";

// A working routed set-up that a test then spoils in one place. The member order matters: state is
// built from dir, and the constructor body needs server and sign_in ready before it writes the
// bindings and the servers file.
struct Routed {
  test::TempDir dir;
  fs::path state = dir / "state";
  FakeTorvelServer server;
  std::string sign_in = test::token_for(kUser);

  Json binding(const std::string& url) const {
    return {{"version", 1},          {"cluster", "work"},     {"cluster_url", url},
            {"principal_id", kUser}, {"agent_id", "agent-7"}, {"agent_name", "claude-code"}};
  }
  // The file is named after the harness id passed to --agent, not after agent_id. Binding the same
  // id again replaces the earlier file.
  void bind(const std::string& id, const Json& b) { write_text(state / "routing" / (id + ".json"), b.dump(2)); }
  // Writes the servers file anew with a single entry. Without a token the key is left out
  // altogether rather than set to null, which is how the signed-out case is made.
  void servers(const std::optional<std::string>& token, const std::string& url) {
    Json entry = {{"url", url}, {"username", "ann"}};
    if (token) entry["token"] = *token;
    test::write_servers_file(state, entry);
  }
  Routed() {
    bind("claude", binding(server.url()));
    bind("opencode", binding(server.url()));
    // The bindings hold the URL without a slash and this entry holds it with one, so every run on
    // the default set-up also needs the two to compare as equal.
    servers(sign_in, server.url() + "/");
  }
  base::RunResult run(const std::string& agent) const {
    base::Command c{TORVEL_EXE, {"agents", "token", "--agent", agent, "--state-dir", state.string()}};
    // The child's home and XDG folders point into the temporary directory, so the developer's own
    // files can't affect the result. The case about the command-line tool's file relies on HOME
    // being this folder.
    c.set_env("HOME", (dir / "home").string());
    c.set_env("XDG_CONFIG_HOME", (dir / "home/config").string());
    c.set_env("XDG_DATA_HOME", (dir / "home/data").string());
    return base::run_process(c, {.time_limit = std::chrono::seconds(20)});
  }
};

}  // namespace

TEST(AgentsToken, PrintsTheBareTokenOrOpenCodesJson) {
  Routed r;
  // One answer is queued for each of the two runs below.
  r.server.push("POST", kTokenRoute, FakeAnswer::json(200, kCredential));
  r.server.push("POST", kTokenRoute, FakeAnswer::json(200, kCredential));

  auto claude = r.run("claude");
  EXPECT_EQ(claude.stderr_text, "");
  EXPECT_EQ(claude.stdout_text, "route-tok\n");
  EXPECT_EQ(claude.status.code, 0);

  auto opencode = r.run("opencode");
  EXPECT_EQ(opencode.stdout_text, R"({"token":"route-tok","expires_at":"2030-01-01T00:00:00.250Z"})" "\n");
  EXPECT_EQ(opencode.status.code, 0);

  const auto requests = r.server.requests();
  // An assertion that stops the test, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].authorization, "Bearer " + r.sign_in);
  EXPECT_EQ(requests[0].body, "{}");
}

TEST(AgentsToken, BindingWithoutPrincipalOrOfVersionTwoStillServes) {
  Routed r;
  // Here the binding has the trailing slash as well, the reverse of the bindings the constructor
  // writes.
  Json b = r.binding(r.server.url() + "/");
  b.erase("principal_id");
  b["version"] = 2;
  r.bind("codex", b);
  r.server.push("POST", kTokenRoute, FakeAnswer::json(200, kCredential));
  auto out = r.run("codex");
  EXPECT_EQ(out.stdout_text, "route-tok\n");
  EXPECT_EQ(out.status.code, 0);
}

TEST(AgentsToken, EveryFailureIsOneLineOnStandardErrorOnly) {
  const std::string reconnect = "reconnect it on the Coding harnesses page";
  struct Case {
    const char* name;
    std::string agent;
    // Runs after the constructor, so it starts from a set-up that works and has to break one
    // thing.
    std::function<void(Routed&)> setup;
    // A function rather than a string, because the server's URL and the temporary path are known
    // only once the case's Routed exists.
    std::function<std::string(const Routed&)> expected;  // the line after "torvel: "
  };
  // Each sign-in case has to fail for its own reason. An exp of 1000 is long past, while
  // 4102444800 is the start of 2100, so "no subject" can't fail as expired. Codex has no binding
  // by default, which makes "not routed" need no set-up.
  const std::vector<Case> cases = {
      {"cursor", "cursor", [](Routed&) {}, [](const Routed&) { return "Cursor CLI's LLM calls can't be routed through Torvel"; }},
      {"not routed", "codex", [](Routed&) {},
       [](const Routed&) { return "Codex isn't routed through Torvel by the desktop app; connect it on the Coding harnesses page"; }},
      {"only the command-line tool's file", "codex",
       [](Routed& r) { write_text(r.dir / "home/.torvel/integrations/codex-router.json", r.binding(r.server.url()).dump()); },
       [](const Routed&) { return "Codex isn't routed through Torvel by the desktop app; connect it on the Coding harnesses page"; }},
      {"state not JSON", "claude", [](Routed& r) { write_text(r.state / "routing/claude.json", "{"); },
       [](const Routed& r) {
         return "failed to parse " + (r.state / "routing/claude.json").string() +
                ": EOF while parsing a value at line 1 column 1";
       }},
      {"no servers", "claude", [](Routed& r) { write_text(r.state / "servers.json", "{}"); },
       [&](const Routed& r) { return "the Torvel app is no longer signed in to " + r.server.url() + "; " + reconnect; }},
      {"server moved", "claude", [](Routed& r) { r.servers(r.sign_in, "http://127.0.0.1:1"); },
       [&](const Routed&) { return "the Torvel app's server 'work' changed since connect; " + reconnect; }},
      {"signed out", "claude", [](Routed& r) { r.servers(std::nullopt, r.server.url()); },
       [](const Routed&) { return "not signed in to Torvel; sign in in the Torvel app"; }},
      {"expired", "claude", [](Routed& r) { r.servers(test::sign_in_token({{"sub", kUser}, {"exp", 1000}}), r.server.url()); },
       [](const Routed&) { return "the Torvel sign-in expired; sign in again in the Torvel app"; }},
      {"no subject", "claude", [](Routed& r) { r.servers(test::sign_in_token({{"exp", 4102444800}}), r.server.url()); },
       [](const Routed&) { return "the app's sign-in has no user id; sign in again"; }},
      {"other user", "claude", [](Routed& r) { r.servers(test::sign_in_token({{"sub", "someone-else"}}), r.server.url()); },
       [&](const Routed&) { return "a different user is signed in to the Torvel app since connect; " + reconnect; }},
      {"server refuses", "claude",
       [](Routed& r) { r.server.push("POST", kTokenRoute, FakeAnswer::text(403, "  agent revoked \n")); },
       [](const Routed& r) { return r.server.url() + kTokenRoute + " answered 403: agent revoked"; }},
      {"answer without token", "claude",
       [](Routed& r) { r.server.push("POST", kTokenRoute, FakeAnswer::json(200, R"({"data":{"expires_at":"2030-01-01T00:00:00Z"}})")); },
       [](const Routed&) { return "missing field `token`"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set-up for each case, so no broken file or queued answer reaches the next one.
    Routed r;
    c.setup(r);
    auto out = r.run(c.agent);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.stdout_text, "");
    // Comparing the whole text proves there is exactly one line. It also shows the server's body
    // being trimmed: "  agent revoked \n" is reported as "agent revoked".
    EXPECT_EQ(out.stderr_text, "torvel: " + c.expected(r) + "\n");
  }
}
