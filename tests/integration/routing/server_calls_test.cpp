// Routing's server calls against the fake server: choosing and putting back the LLM config, the
// credentials, the soft failures that only add notes, and the router probe's verdicts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding_agents/routing/server_calls.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using namespace torvel;
using namespace torvel::coding_agents;
using base::Json;
using torvel::testing::FakeAnswer;
using torvel::testing::FakeTorvelServer;

namespace {

using torvel::test::error_text;

// Runs routing's server calls against an in-process fake server and checks both what they return
// and what they sent. Each test queues answers per method and route, makes the call, then reads
// the recorded requests back, so an answer must be queued before the call that uses it. Answers
// for one route are used in the order queued, while the order between different routes doesn't
// matter. Calls take either a ready client or a cluster entry, and both point at the same fake.
// The last test needs no server and covers the PATH and output text helpers.
constexpr const char* kConfigRoute = "/api/agents/a1/llm-config";

// The fake must stay the first member, since the initializers of the client and the entry read its
// URL.
struct Server {
  FakeTorvelServer fake;
  // The trailing slash is deliberate: the error texts expected further down have a single slash
  // between host and route, so the client has to join them without doubling it.
  ControlPlaneClient client = control_plane_client(fake.url() + "/", std::string("sign-in"), std::chrono::seconds(5));
  ClusterEntry entry{fake.url(), "ann", "sign-in"};

  // An empty id is sent as JSON null, which is how an agent without a chosen config looks to the
  // caller.
  void current(const std::optional<std::string>& id, const Json& config = Json{{"model", "m"}}) {
    Json data = {{"llm_config", config}};
    data["llm_config_id"] = id ? Json(*id) : Json(nullptr);
    fake.push("GET", kConfigRoute, FakeAnswer::json(200, Json{{"data", data}}.dump()));
  }
  void library(const Json& items) { fake.push("GET", "/api/llm-configs", FakeAnswer::json(200, Json{{"data", items}}.dump())); }
  // Passing nullptr answers with a null config, the case where the change succeeded but left
  // nothing to route with.
  void patched(const Json& config) {
    fake.push("PATCH", kConfigRoute, FakeAnswer::json(200, Json{{"data", {{"llm_config", config}}}}.dump()));
  }
  // Bodies are kept as raw text in sending order, so a test can check the exact JSON, the
  // sequence, and that nothing was sent.
  std::vector<std::string> patches() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.method == "PATCH") out.push_back(r.body);
    }
    return out;
  }
};

}  // namespace

TEST(RoutingServerCalls, ChoosesTheRequestedConfigByIdThenName) {
  Server s;
  s.current("c0");
  // The first element matching on either member wins.
  s.library(Json::array({"not an object", {{"id", "c1"}, {"name", "fast"}}, {{"id", "fast"}, {"name", "x"}}}));
  // The model is blank and so passed over, then tier2 wins over tier1 and is trimmed: " gpt-t2 "
  // gives "gpt-t2".
  s.patched({{"provider", "openai"}, {"model", " "}, {"tier2_model", " gpt-t2 "}, {"tier1_model", "t1"}});
  LlmChoice choice = choose_llm_config(s.client, "a1", std::string("fast"));
  // Here "fast" is the name of c1 and the id of a later element. List order decides, so c1 is
  // sent, and the string element before it is skipped without an error.
  EXPECT_EQ(s.patches(), std::vector<std::string>{R"({"llm_config_id":"c1"})"});
  EXPECT_TRUE(choice.previous.changed);
  EXPECT_EQ(choice.previous.id, "c0");
  EXPECT_EQ(llm_config_provider(choice.llm_config), "openai");
  EXPECT_EQ(llm_config_model(choice.llm_config), "gpt-t2");
  // A model that isn't a string counts as absent, so the search goes on to the tiers.
  EXPECT_EQ(llm_config_model(Json{{"model", 5}, {"tier3_model", "t3"}}), "t3");
  EXPECT_EQ(s.fake.requests()[0].authorization, "Bearer sign-in");
  // Request 2 is the PATCH, after the reads of the current config and the library.
  EXPECT_EQ(s.fake.requests()[2].content_type, "application/json; charset=utf-8");
}

TEST(RoutingServerCalls, AlreadyChosenOrNoDefaultChangesNothing) {
  Server s;
  s.current("c1");
  s.library(Json::array({{{"id", "c1"}, {"name", "fast"}}}));
  LlmChoice same = choose_llm_config(s.client, "a1", std::string("fast"));
  // The name resolves to c1, which the agent already has, so no PATCH is sent and there is nothing
  // to put back later.
  EXPECT_FALSE(same.previous.changed);

  // No config id and a null config mean the agent already follows the default and there is none,
  // so the call fails without trying a change.
  s.fake.push("GET", kConfigRoute, FakeAnswer::json(200, R"({"data":{"llm_config":null}})"));
  EXPECT_EQ(error_text([&] { choose_llm_config(s.client, "a1", std::nullopt); }),
            "no LLM config to route with: create one, or make one your default, on the LLM router page");
  EXPECT_TRUE(s.patches().empty());

  // The name matches, but an id that isn't a string can't be chosen, so the entry counts as not
  // found.
  s.library(Json::array({{{"id", 3}, {"name", "odd"}}}));
  s.current("c1");
  EXPECT_EQ(error_text([&] { choose_llm_config(s.client, "a1", std::string("odd")); }),
            "no LLM config named 'odd' in your library");
  s.current("c1");
  // An object where the list should be is reported as a bad response, not as an empty library.
  s.fake.push("GET", "/api/llm-configs", FakeAnswer::json(200, R"({"data":{}})"));
  EXPECT_EQ(error_text([&] { choose_llm_config(s.client, "a1", std::string("odd")); }),
            "unexpected /api/llm-configs response");
}

TEST(RoutingServerCalls, DefaultWithoutConfigPutsTheOldOneBackBeforeFailing) {
  Server s;
  s.current("c9");
  // The first PATCH clears the choice to fall back on the default and gets a null config; the
  // second answers the put-back of c9.
  s.patched(nullptr);
  s.patched({{"model", "m"}});
  EXPECT_EQ(error_text([&] { choose_llm_config(s.client, "a1", std::nullopt); }),
            "no LLM config to route with: create one, or make one your default, on the LLM router page");
  EXPECT_EQ(s.patches(), (std::vector<std::string>{R"({"llm_config_id":null})", R"({"llm_config_id":"c9"})"}));
}

TEST(RoutingServerCalls, PutBackAndItsFailure) {
  Server s;
  const base::Error failed("codex rejected it");
  // An unchanged previous choice returns the error untouched and sends nothing, which the list of
  // two PATCH bodies at the end confirms.
  EXPECT_EQ(restore_agent_llm_config(s.entry, "a1", {}, failed).format_chain(), "codex rejected it");
  s.patched({{"model", "m"}});
  // Changed with no id means the agent had no choice of its own before, so null is sent to restore
  // that.
  EXPECT_EQ(restore_agent_llm_config(s.entry, "a1", {true, std::nullopt}, failed).format_chain(), "codex rejected it");
  s.fake.push("PATCH", kConfigRoute, FakeAnswer::text(500, "down"));
  // The original failure stays last in the chain, so a failed put-back never hides why the connect
  // failed.
  EXPECT_EQ(restore_agent_llm_config(s.entry, "a1", {true, "c1"}, failed).format_chain(),
            "the connect failed and the previous LLM config could not be put back: " + s.fake.url() + kConfigRoute +
                " answered 500: down: codex rejected it");
  EXPECT_EQ(s.patches(), (std::vector<std::string>{R"({"llm_config_id":null})", R"({"llm_config_id":"c1"})"}));
}

TEST(RoutingServerCalls, CredentialsAndTheirSoftFailures) {
  Server s;
  s.fake.push("POST", "/api/agents/a1/llm-token",
              FakeAnswer::json(200, R"({"data":{"token":"t","expires_at":"2030-05-01T10:00:00.000250+01:00","x":1}})"));
  RoutingCredential c = fetch_llm_token(s.client, "a1");
  std::string printed;
  print_routing_credential(c, printed);
  // The expiry is converted to UTC with its microseconds kept, 10:00 at +01:00 becoming 09:00Z,
  // and the unknown member x is dropped.
  EXPECT_EQ(printed, R"({"token":"t","expires_at":"2030-05-01T09:00:00.000250Z"})");

  Notes notes;
  s.fake.push("POST", "/api/agents/a1/mcp-token", FakeAnswer::json(200, R"({"data":{"token":"m1"}})"));
  auto access = fetch_mcp_token(s.entry, "a1", notes);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->gateway_url, s.fake.url() + "/api/mcp");
  EXPECT_EQ(access->token_url, s.fake.url() + "/api/mcp/s/m1");

  // Only the first line of the body reaches the note, so "more" must not appear in it.
  s.fake.push("POST", "/api/agents/a1/mcp-token", FakeAnswer::text(502, "bad gateway\nmore"));
  EXPECT_FALSE(fetch_mcp_token(s.entry, "a1", notes));
  s.fake.push("DELETE", "/api/agents/a1/mcp-token", FakeAnswer::text(500, "no"));
  revoke_mcp_credential(s.client, "a1", notes);
  s.fake.push("DELETE", "/api/agents/a1/mcp-token", FakeAnswer::text(204, ""));
  revoke_mcp_credential(s.client, "a1", notes);
  // Exactly two notes in call order: the successful fetch and the 204 revoke add none.
  EXPECT_EQ(notes, (Notes{"MCP tools aren't connected: the gateway is unavailable (" + s.fake.url() +
                              "/api/agents/a1/mcp-token answered 502: bad gateway). LLM routing is.",
                          "Couldn't revoke the MCP gateway credential: " + s.fake.url() +
                              "/api/agents/a1/mcp-token answered 500: no"}));
}

TEST(RoutingServerCalls, ProbeVerdicts) {
  struct Case {
    FakeAnswer answer;
    ProbeResult result;
    std::string message;
  };
  // A 2xx passes, and 400 or 401 is a refusal. A missing route, 429 and 503 say nothing about the
  // credential, so they stay unchecked. The message is the trimmed error text, or the status when
  // that is blank.
  std::vector<Case> cases;
  cases.push_back({FakeAnswer::json(201, "{}"), ProbeResult::Passed, ""});
  cases.push_back({FakeAnswer::text(404, "nope"), ProbeResult::Unchecked, "this server has no /v1/responses route"});
  cases.push_back({FakeAnswer::json(401, R"({"error":{"message":"  bad key  "}})"), ProbeResult::Refused, "bad key"});
  cases.push_back({FakeAnswer::json(400, R"({"error":{"message":" "}})"), ProbeResult::Refused, "HTTP 400"});
  cases.push_back({FakeAnswer::text(429, ""), ProbeResult::Unchecked, "HTTP 429"});
  cases.push_back({FakeAnswer::json(503, R"({"error":{"message":"busy"}})"), ProbeResult::Unchecked, "busy"});
  Server s;
  // Only the answer is moved out, so the expected result and message are still there for the
  // second loop.
  for (Case& c : cases) s.fake.push("POST", "/v1/responses", std::move(c.answer));
  for (const Case& c : cases) {
    ProbeOutcome out = probe_llm_router(s.client, "route-tok", "gpt");
    EXPECT_EQ(out.result, c.result) << c.message;
    EXPECT_EQ(out.message, c.message);
  }
  const auto first = s.fake.requests()[0];
  // The probe sends the routing token it was given, not the client's own sign-in.
  EXPECT_EQ(first.authorization, "Bearer route-tok");
  EXPECT_EQ(first.body, R"({"input":"ping","max_output_tokens":16,"model":"gpt","store":false,"stream":false})");

  ControlPlaneClient gone = control_plane_client("http://127.0.0.1:1", std::nullopt, std::chrono::seconds(5));
  ProbeOutcome out = probe_llm_router(gone, "t", "m");
  EXPECT_EQ(out.result, ProbeResult::Unchecked);
  // Only the start is compared, because the rest of the text comes from the system's connection
  // error.
  EXPECT_EQ(out.message.rfind("cannot reach control plane: ", 0), 0u) << out.message;
}

TEST(RoutingCommands, PathAndOutputText) {
  test::ScopedEnv path("PATH", std::string("/usr/bin:/bin"));
  base::Command bare = agent_path_env("claude");
  ASSERT_TRUE(bare.env);
  base::Command npm = agent_path_env("/opt/node/bin/codex");
  // Gives the value after "PATH=", or an empty string when the environment has no such entry.
  auto value = [](const base::Command& c) {
    for (const auto& e : *c.env) {
      if (e.rfind("PATH=", 0) == 0) return e.substr(5);
    }
    return std::string();
  };
  EXPECT_EQ(value(bare).rfind("/usr/bin:/bin", 0), 0u) << value(bare);
  // A program given by its full path gets its own folder put first, ahead of the inherited PATH; a
  // bare name adds nothing in front.
  EXPECT_EQ(value(npm).rfind("/opt/node/bin:/usr/bin:/bin", 0), 0u) << value(npm);

  base::RunResult r;
  // Blank stderr doesn't count as output, so stdout is used; once stderr has text, it wins over
  // stdout.
  r.stderr_text = " \n\t";
  r.stdout_text = "  out \n";
  EXPECT_EQ(command_output_text(r), "out");
  r.stderr_text = " err\n";
  EXPECT_EQ(command_output_text(r), "err");

  // The cut falls before the carriage return, so a CRLF message leaves no stray character behind.
  EXPECT_EQ(error_first_line(base::Error("first\r\nsecond").wrap("outer")), "outer: first");
}
