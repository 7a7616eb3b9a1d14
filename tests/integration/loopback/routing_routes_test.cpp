// The coding-agents routing routes over the real loopback listener: the refusals in their order,
// the list, a connect and disconnect against the fake server, and connects one at a time.

#include <gtest/gtest.h>

#include <future>

#include "base/json.hpp"
#include "integration/loopback/loopback_fixture.hpp"
#include "integration/routing/routing_fixture.hpp"

namespace torvel::server {
namespace {

using base::Json;
constexpr const char* kConnect = "/__torvel/coding-agents/routing/connect";
constexpr const char* kDisconnect = "/__torvel/coding-agents/routing/disconnect";

// Adds a coding-agents part and a routing home with a fake server to the loopback server. The test
// and the served state share one CodingAgentsState through a shared_ptr, so a sign-in set by the
// test counts for the next request without a restart.
class RoutingRoutes : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    agents = std::make_shared<CodingAgentsState>();
    // The base SetUp has already started a server without this part. Serving again is needed
    // because a restart builds a new state, and the part has to be attached to that one.
    restart([this](ServerState& s) { s.coding_agents = agents; });
  }
  // The address is stored with a trailing slash, while the routing answers and the saved
  // servers.json are expected to show it without one.
  void sign_in() { agents->remembered_signin = ServerSignin{h.server.url() + "/", test::token_for(h.user)}; }
  test::RawAnswer post(const char* path, const std::string& body, const std::string& type = "application/json",
                       const std::optional<std::string>& origin = std::nullopt) {
    // Without an explicit origin the request comes from the app itself, using the current port, so
    // the helper keeps working after a restart.
    std::string extra = "Origin: " + origin.value_or(app());
    // An empty type leaves the header out altogether, which is how the cases without a content
    // type are made.
    if (!type.empty()) extra += "\r\nContent-Type: " + type;
    return request("POST", path, extra, body);
  }
  static Json json(const test::RawAnswer& a) { return Json::parse(a.body); }

  test::RoutingHome h;
  std::shared_ptr<CodingAgentsState> agents;
};

// Each refusal hides the ones after it: wrong origin 403, wrong content type 415, broken JSON 400,
// wrong shape 422, then the route's own checks. Connecting checks the sign-in before the agent id,
// so a signed-out "cursor" gets 409. Disconnecting needs no sign-in, so the same id gets 400
// there.
TEST_F(RoutingRoutes, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::string type;
    std::optional<std::string> origin;
    bool signed_in;
    unsigned status;
    // Only the start is compared, because the parse and shape errors go on with details that the
    // test does not fix.
    std::string answer;  // the start of the body
  };
  const std::string evil = "http://evil.example";
  // Several bodies also pin what is accepted: a "+json" type and a charset parameter pass the
  // content type check, and an unknown member such as "extra" does not cause a 422.
  const std::vector<Case> cases = {
      // The Origin guard is decided from the head, before the body is read or looked at.
      {"no content type, wrong origin", kConnect, R"({"agent":"claude"})", "", evil, true, 403,
       "This request has to come from the app itself."},
      {"no content type", kConnect, R"({"agent":"claude"})", "", std::nullopt, true, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text type", kDisconnect, R"({"agent":"claude"})", "text/plain", std::nullopt, true, 415, "Expected request"},
      {"not JSON, wrong origin", kConnect, R"({"agent":)", "application/json", evil, true, 403,
       "This request has to come from the app itself."},
      {"not JSON", kConnect, R"({"agent":)", "application/json", std::nullopt, true, 400,
       "Failed to parse the request body as JSON: "},
      {"characters after the value", kConnect, R"({"agent":"claude"} x)", "application/json", std::nullopt, true, 400,
       "Failed to parse the request body as JSON: "},
      {"agent missing", kConnect, R"({"config":"x"})", "application/vnd.api+json", std::nullopt, true, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"config a number", kDisconnect, R"({"agent":"claude","config":3})", "application/json", std::nullopt, true, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"wrong origin", kConnect, R"({"agent":"claude"})", "application/json", evil, true, 403,
       "This request has to come from the app itself."},
      {"cursor while signed out", kConnect, R"({"agent":"cursor"})", "application/json", std::nullopt, false, 409,
       "Sign in to a Torvel server in this window first."},
      {"cursor while signed in", kConnect, R"({"agent":"cursor","extra":1})", "application/json", std::nullopt, true, 400,
       R"({"message":"'cursor' is not a coding agent whose LLM calls can be routed"})"},
      {"ids compare exactly", kConnect, R"({"agent":"Claude"})", "application/json; charset=utf-8", std::nullopt, true,
       400, R"({"message":"'Claude' is not a coding agent whose LLM calls can be routed"})"},
      {"disconnect cursor signed out", kDisconnect, R"({"agent":"cursor"})", "application/json", std::nullopt, false,
       400, R"({"message":"'cursor' is not a coding agent whose LLM calls can be routed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared state lives through the whole loop, so each case sets its sign-in afresh instead
    // of inheriting the previous one.
    if (c.signed_in)
      sign_in();
    else
      agents->remembered_signin.reset();
    const auto a = post(c.path, c.body, c.type, c.origin);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.substr(0, c.answer.size()), c.answer);
    // Two kinds of refusal use 400. Those with a JSON message come from the route and carry
    // no-store, while the plain text about a failed parse is not checked for it.
    if (c.status == 400 && c.answer.starts_with("{")) EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }
  // A refusal must leave no trace: no call to the server, no routing folder and no logged problem.
  // These checks stand before the restart below, which replaces state_ and its problem list.
  EXPECT_EQ(h.server.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(h.state_dir() / "routing"));
  EXPECT_TRUE(state_.problems->entries().empty());

  // Serves a state without the coding-agents part. Both routes must still answer, the disconnect
  // with a plain sentence and the list with 404.
  restart({});
  EXPECT_EQ(post(kDisconnect, R"({"agent":"claude"})").body, "Coding agents aren't set up by this app.");
  EXPECT_EQ(request("GET", "/__torvel/coding-agents/routing").status, 404u);
}

TEST_F(RoutingRoutes, ListsConnectsAndDisconnects) {
  auto list = request("GET", "/__torvel/coding-agents/routing");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.header("Cache-Control"), "no-store");
  const Json none = json(list)["harnesses"];
  ASSERT_EQ(none.size(), 3u);
  // The row is compared as text, so a member added to or dropped from the answer fails here. All
  // the connection fields are null or false before the first connect.
  EXPECT_EQ(none[0].dump(),
            R"({"agent_id":null,"agent_name":null,"changed":false,"connected_by":null,"detected":true,"id":"claude","mcp":false,"name":"Claude Code","server_url":null})");
  EXPECT_EQ(none[1]["id"], "codex");
  EXPECT_EQ(none[2]["name"], "OpenCode");

  sign_in();
  // A null config is accepted like an absent one, whereas the number 3 is refused with 422 in the
  // refusal cases.
  auto a = post(kConnect, R"({"agent":"claude","config":null})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"harness":{"agent_id":"a1","agent_name":"my-agent","changed":false,"connected_by":"desktop","detected":true,)"
            R"("id":"claude","mcp":true,"name":"Claude Code","server_url":")" + h.server.url() +
                R"("},"model":"claude-x","notes":["Restart Claude Code so it picks up the change."],"provider":"anthropic"})");
  // The sign-in was saved for the agent to use, under its server's label.
  const Json servers = Json::parse(test::read_text(h.state_dir() / "servers.json"));
  // "active" holds a key into "clusters", so this follows the reference and proves that the
  // selected entry is the signed-in server.
  EXPECT_EQ(servers["clusters"][servers["active"].get<std::string>()]["url"], h.server.url());
  EXPECT_EQ(json(request("GET", "/__torvel/coding-agents/routing"))["harnesses"][0]["connected_by"], "desktop");

  a = post(kDisconnect, R"({"agent":"claude"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(json(a)["notes"], Json::array({"Restart Claude Code so it picks up the change."}));
  EXPECT_TRUE(json(a)["harness"]["connected_by"].is_null());
  // Nothing left to undo: no restart note.
  a = post(kDisconnect, R"({"agent":"claude"})");
  // Disconnecting twice is not an error, and the empty list shows that the restart note depends on
  // something having been changed.
  EXPECT_EQ(json(a)["notes"], Json::array());
}

TEST_F(RoutingRoutes, AFailedConnectAnswers422AndLogsOneProblem) {
  sign_in();
  // The registration itself fails, so the connect stops before the plugin file is written, which
  // the last check of this test confirms.
  h.server.set_handler("POST", "/api/agents/coding-integrations",
                       [](const testing::FakeRequest&) { return testing::FakeAnswer::json(500, R"({"message":"down"})"); });
  const auto a = post(kConnect, R"({"agent":"opencode"})");
  ASSERT_EQ(a.status, 422u);
  const std::string error = json(a)["message"];
  EXPECT_FALSE(error.empty());
  const auto problems = state_.problems->entries();
  ASSERT_EQ(problems.size(), 1u);
  // The log line repeats the message sent to the caller, so the two are compared with each other
  // and not with a fixed wording.
  EXPECT_NE(problems[0].find("Coding agents: connecting opencode for LLM routing: " + error), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(h.plugin()));
}

TEST_F(RoutingRoutes, CodexRejectingItsConfigPutsEverythingBack) {
  sign_in();
  // The comment, the CRLF line ends and the unrelated table are there so that rewriting the file
  // through a parser would change its bytes and fail the comparison.
  const std::string config = "# mine\r\nmodel = \"o3\"\r\n\r\n[projects.\"/w\"]\r\ntrust_level = \"trusted\"\r\n";
  test::write_text(h.codex_config(), config);
  // The agent starts on configuration c0. The list in the next answer maps the requested name
  // "fast" to c1, which makes the switch and its undoing visible as two different ids.
  h.server.push("GET", h.config_route(),
                testing::FakeAnswer::json(200, R"({"data":{"llm_config_id":"c0","llm_config":{"model":"m0"}}})"));
  h.server.push("GET", "/api/llm-configs", testing::FakeAnswer::json(200, R"({"data":[{"id":"c1","name":"fast"}]})"));
  // With a text the installed codex rejects its configuration using that text; with nullopt, as
  // further down, it accepts.
  h.install_codex("error: unknown field `wire_api`");
  const auto a = post(kConnect, R"({"agent":"codex","config":"fast"})");
  ASSERT_EQ(a.status, 422u) << a.body;
  const std::string message = json(a)["message"];
  EXPECT_EQ(message, "Codex rejected the generated configuration: error: unknown field `wire_api`");
  EXPECT_EQ(test::read_text(h.codex_config()), config);
  EXPECT_FALSE(std::filesystem::exists(h.state_dir() / "routing/codex.json"));
  // The first patch selects c1 for the connect and the second restores c0 after the rejection. A
  // missing second entry would mean the agent was left on the new configuration.
  EXPECT_EQ(h.patches(), (std::vector<std::string>{R"({"llm_config_id":"c1"})", R"({"llm_config_id":"c0"})"}));
  // The credential made for the failed connect is removed again, exactly once.
  EXPECT_EQ(h.count("DELETE " + h.mcp_route()), 1u);
  const auto problems = state_.problems->entries();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("Coding agents: connecting codex for LLM routing: " + message), std::string::npos);

  // Accepted: routed, listed, and disconnected back to the user's bytes.
  h.install_codex(std::nullopt);
  ASSERT_EQ(post(kConnect, R"({"agent":"codex"})").status, 200u);
  // Row 1 is codex, following the fixed order claude, codex, opencode.
  const Json row = json(request("GET", "/__torvel/coding-agents/routing"))["harnesses"][1];
  EXPECT_EQ(row["connected_by"], "desktop");
  EXPECT_EQ(row["changed"], false);
  EXPECT_EQ(row["mcp"], true);
  ASSERT_EQ(post(kDisconnect, R"({"agent":"codex"})").status, 200u);
  // Disconnecting after a successful connect has to give back the same bytes as the failed one
  // did, CRLF line ends included.
  EXPECT_EQ(test::read_text(h.codex_config()), config);
}

// Sends two connects for different agents from two threads and reads the order of calls at the
// fake server to show that the second waits for the first to finish.
TEST_F(RoutingRoutes, TwoConnectsAtOnceRunOneAfterTheOther) {
  sign_in();
  // Slow registrations: unserialised, both would be asked before either connect went on.
  h.server.push("POST", "/api/agents/coding-integrations", testing::FakeAnswer::delayed(std::chrono::milliseconds(300)));
  // One delayed answer for each connect. The 300 ms leave time for an unserialised second
  // registration to arrive before the first connect moves on.
  h.server.push("POST", "/api/agents/coding-integrations", testing::FakeAnswer::delayed(std::chrono::milliseconds(300)));
  auto first = std::async(std::launch::async, [&] { return post(kConnect, R"({"agent":"claude"})"); });
  auto second = std::async(std::launch::async, [&] { return post(kConnect, R"({"agent":"opencode"})"); });
  // Both results are collected before the calls are read, so the record is complete by then.
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(second.get().status, 200u);
  std::vector<std::string> registrations_and_credentials;
  for (const auto& call : h.calls())
    if (call == "POST /api/agents/coding-integrations" || call == "POST " + h.mcp_route())
      registrations_and_credentials.push_back(call == "POST " + h.mcp_route() ? "mcp" : "register");
  // Either agent may go first, and the labels leave the agent out, so both orders pass.
  // Overlapping connects would give "register", "register" at the start.
  EXPECT_EQ(registrations_and_credentials, (std::vector<std::string>{"register", "mcp", "register", "mcp"}));
}

}  // namespace
}  // namespace torvel::server
