// Codex's side of a routing connect and its undo over real files: a stand-in `codex` that
// accepts or rejects the written config.toml, and the fake Torvel server for the credentials,
// the router probe and the MCP revoke.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/routing/codex_routing.hpp"
#include "integration/routing/routing_fixture.hpp"
#include "support/error_text.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using torvel::test::error_text;
using torvel::test::write_text;
using torvel::testing::FakeAnswer;
using torvel::testing::FakeTorvelServer;

namespace {

std::string read(const fs::path& p) { return base::read_file(p); }

// The struct starts zeroed, so if stat fails the result is 0, which matches neither of the modes
// the tests expect. The mask drops the file type bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Holds one Codex home, state folder and fake server. The order of the members matters: dir comes
// first because the environment values and paths are built from it, and the environment is in
// place before the constructor body runs.
struct CodexRouting {
  test::TempDir dir;
  test::ScopedEnv home{"HOME", (dir / "home").string()};
  test::ScopedEnv codex_home{"CODEX_HOME", (dir / "codex").string()};
  test::ScopedEnv state_dir{"TORVEL_DESKTOP_STATE_DIR", (dir / "state").string()};
  FakeTorvelServer server;
  RoutingConnection connection;
  fs::path codex = dir / "bin/codex";
  fs::path config = dir / "codex/config.toml";
  fs::path state_path = dir / "state/routing/codex.json";

  CodexRouting() {
    connection.state.integration_id = "codex";
    connection.state.cluster = "work";
    // The trailing slash is deliberate. The URLs in the written config must still join with a
    // single slash, as in server.url() + "/v1".
    connection.state.cluster_url = server.url() + "/";
    connection.state.agent_id = "a1";
    connection.state.agent_name = "codex";
    // This path needn't exist: the config merely names it as the token command, and the script
    // used for codex doesn't run it. The real-Codex test puts the built executable here instead.
    connection.state.executable = "/opt/torvel/torvel";
    connection.entry = {server.url(), "me", "t"};
    // The spaces around the model check that it is trimmed: the routed config must say "gpt-5".
    connection.llm_config = base::Json{{"provider", "openai"}, {"model", " gpt-5 "}};
    // The connect gets its sign-in from connection.entry, but the undo is handed just the state
    // and the notes. The servers file is where the sign-in for its revoke comes from.
    test::write_servers_file(dir / "state", {{"url", server.url()}, {"token", "t"}});
    // Handlers answer any number of requests, which the repeated connects need. An answer pushed
    // by a test is used ahead of the handler.
    server.set_handler("POST", "/api/agents/a1/llm-token", [](const auto&) {
      return FakeAnswer::json(200, R"({"data":{"token":"rt","expires_at":"2026-12-17T12:00:00Z"}})");
    });
    server.set_handler("POST", "/v1/responses", [](const auto&) { return FakeAnswer::json(200, "{}"); });
    server.set_handler("POST", "/api/agents/a1/mcp-token",
                       [](const auto&) { return FakeAnswer::json(200, R"({"data":{"token":"mt"}})"); });
    server.set_handler("DELETE", "/api/agents/a1/mcp-token", [](const auto&) { return FakeAnswer::text(204, ""); });
    stand_in_codex("exit 0");
  }

  // The stand-in logs where it looked and how it was asked, then runs `body`.
  void stand_in_codex(const std::string& body) {
    // Each run appends one line, the CODEX_HOME it saw, a bar and its arguments, so the log shows
    // how often codex was asked as well as how.
    write_text(codex, "#!/bin/sh\nprintf '%s|%s\\n' \"$CODEX_HOME\" \"$*\" >> '" + (dir / "codex.log").string() + "'\n" +
                          body + "\n");
    fs::permissions(codex, fs::perms::owner_all);
  }

  std::size_t count(const std::string& method, const std::string& target) const {
    std::size_t n = 0;
    // The comparison yields a bool, which adds 1 for each matching request and 0 otherwise.
    for (const auto& r : server.requests()) n += r.method == method && r.target == target;
    return n;
  }

  void connect(Notes& notes) { connect_codex_routing(connection, codex, notes); }
  // The state file is deleted only after the undo has returned, so an undo that throws leaves it
  // for another try. A failed assertion here leaves just this helper, not the calling test.
  void undo(Notes& notes) {
    const auto state = read_codex_routing_state(state_path);
    ASSERT_TRUE(state.has_value());
    undo_codex_routing(*state, notes);
    fs::remove(state_path);
  }
};

}  // namespace

TEST(CodexRouting, ConnectThenUndoGivesEveryCorpusFileBackByteForByte) {
  const fs::path corpus_dir = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/routing/codex";
  // The missing file is a case of its own, with no text, so that it stays distinct from an empty
  // file.
  std::vector<std::pair<std::string, std::optional<std::string>>> corpus = {{"missing", std::nullopt}};
  for (const auto& entry : fs::directory_iterator(corpus_dir)) {
    corpus.emplace_back(entry.path().filename().string(), read(entry.path()));
  }
  // Guards against an empty corpus folder. The missing-file case is one of the fifteen, so at
  // least fourteen files are needed.
  ASSERT_GE(corpus.size(), 15u);
  for (const auto& [name, text] : corpus) {
    SCOPED_TRACE(name);
    CodexRouting r;
    if (text) {
      write_text(r.config, *text);
      // 0640 differs from the 0600 given to a new file, so the mode check below can tell a kept
      // mode from a fresh one.
      fs::permissions(r.config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    Notes notes;
    // What follows << is evaluated only when the check fails. The second connect there runs just
    // to obtain the error's text, and front() on the next line isn't reached for an empty list.
    ASSERT_NO_THROW(r.connect(notes)) << error_text([&] { r.connect(notes); });
    EXPECT_TRUE(notes.empty()) << notes.front();
    const std::string routed_text = read(r.config);
    const TomlDocument routed(routed_text);
    EXPECT_EQ(routed.string_at({"model_provider"}), "torvel");
    EXPECT_EQ(routed.string_at({"model"}), "gpt-5");
    EXPECT_EQ(routed.string_at({"model_providers", "torvel", "base_url"}), r.server.url() + "/v1");
    EXPECT_EQ(routed.string_at({"model_providers", "torvel", "auth", "command"}), "/opt/torvel/torvel");
    EXPECT_EQ(routed.string_at({"mcp_servers", "torvel", "url"}), r.server.url() + "/api/mcp/s/mt");
    // A file the connect creates carries a token: owner only; an existing one keeps its mode.
    EXPECT_EQ(mode_of(r.config), text ? 0640u : 0600u);
    EXPECT_EQ(mode_of(r.state_path), 0600u);
    // Comparing the whole log proves that codex was asked exactly once, with the CODEX_HOME of
    // this test.
    EXPECT_EQ(read(r.dir / "codex.log"), (r.dir / "codex").string() + "|--strict-config app-server --print-startup-config\n");
    EXPECT_FALSE(codex_routing_changed(*read_codex_routing_state(r.state_path)));

    r.undo(notes);
    EXPECT_TRUE(notes.empty()) << notes.front();
    if (text) {
      EXPECT_EQ(read(r.config), *text);
    } else {
      EXPECT_FALSE(fs::exists(r.config));
    }

    // A reconnect undoes the first connect before it connects again, and writes the same.
    r.connect(notes);
    // Equal text shows that the first undo left nothing behind that changes what a later connect
    // writes.
    EXPECT_EQ(read(r.config), routed_text);
    r.undo(notes);
    r.connect(notes);
    r.undo(notes);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(text ? read(r.config) : "", text.value_or(""));
    EXPECT_EQ(fs::exists(r.config), text.has_value());
    // Three connects were undone above, and each undo gives its own credential back.
    EXPECT_EQ(r.count("DELETE", "/api/agents/a1/mcp-token"), 3u);
  }
}

// Opt-in: the real Codex takes every routed corpus file under --strict-config.
TEST(RealCodexRouting, AcceptsEveryRoutedCorpusFile) {
  const char* clis = std::getenv("TORVEL_AGENT_CLIS");
  if (clis == nullptr || *clis == '\0') GTEST_SKIP() << "TORVEL_AGENT_CLIS is not set: the real agent CLIs are not tested";
  if (!fs::exists(fs::path(clis) / "codex")) GTEST_SKIP() << "no codex in " << clis;
  for (const auto& entry : fs::directory_iterator(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/routing/codex")) {
    SCOPED_TRACE(entry.path().filename().string());
    CodexRouting r;
    // Replaces the script, so the connect's validation step now runs the real program.
    r.codex = fs::path(clis) / "codex";
    const std::string text = read(entry.path());
    write_text(r.config, text);
    Notes notes;
    EXPECT_EQ(error_text([&] { r.connect(notes); }), "(no error)");
    // A refused connect leaves no state file, and undo would fail on that. Skipping it lets the
    // text check below still run.
    if (fs::exists(r.state_path)) r.undo(notes);
    EXPECT_EQ(read(r.config), text);
  }
  // And names what it refuses.
  CodexRouting r;
  r.codex = fs::path(clis) / "codex";
  write_text(r.config, "profile = \"fast\"\n");
  Notes notes;
  // rfind with position 0 looks at the start alone, so a result of 0 means the message begins with
  // this text. The rest of the message comes from Codex and isn't pinned down.
  EXPECT_EQ(error_text([&] { r.connect(notes); }).rfind("Codex rejected the generated configuration: failed to load configuration: ", 0), 0u);
  EXPECT_EQ(read(r.config), "profile = \"fast\"\n");
}

// Opt-in: a routed real Codex asks the router with the credential its token command got from
// this application; after the undo it calls the server no more.
TEST(RealCodexRouting, ExecReachesTheRouterWithTheTokenOfItsTokenCommand) {
  const char* clis = std::getenv("TORVEL_AGENT_CLIS");
  if (clis == nullptr || *clis == '\0') GTEST_SKIP() << "TORVEL_AGENT_CLIS is not set: the real agent CLIs are not tested";
  if (!fs::exists(fs::path(clis) / "codex")) GTEST_SKIP() << "no codex in " << clis;
  CodexRouting r;
  r.codex = fs::path(clis) / "codex";
  const std::string user = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  const std::string sign_in = test::token_for(user);
  test::write_servers_file(r.dir / "state", {{"url", r.server.url()}, {"token", sign_in}});
  r.connection.entry.token = sign_in;
  // The token command runs the real executable, which compares the signed-in user with the
  // binding. The id in the token and this principal must therefore agree.
  r.connection.state.principal_id = user;
  r.connection.state.executable = fs::path(TORVEL_EXE);
  // Shared, because the handler keeps its own copy of the capture and the count has to survive
  // from one request to the next.
  auto issued = std::make_shared<int>(0);
  r.server.set_handler("POST", "/api/agents/a1/llm-token", [issued](const auto&) {
    // Numbering the tokens shows who asked for which: the connect's probe takes rt1, so a request
    // bearing rt2 got its token from the token command Codex ran.
    return FakeAnswer::json(200, R"({"data":{"token":"rt)" + std::to_string(++*issued) +
                                     R"(","expires_at":"2030-01-01T00:00:00Z"}})");
  });
  // Before routing Codex talks to a provider of the user's on a closed loopback port.
  const std::string before =
      "model = \"m\"\nmodel_provider = \"mine\"\n\n[model_providers.mine]\nname = \"mine\"\n"
      "base_url = \"http://127.0.0.1:1/v1\"\nwire_api = \"responses\"\n";
  write_text(r.config, before);
  Notes notes;
  r.connect(notes);
  ASSERT_TRUE(notes.empty()) << notes.front();

  // Codex's exit status and output are ignored. The test judges only by the requests that reach
  // the fake server.
  const auto exec = [&] {
    fs::create_directories(r.dir / "project");
    base::Command cmd{fs::path(clis) / "codex", {"exec", "--skip-git-repo-check", "hi"}};
    cmd.cwd = r.dir / "project";
    base::RunOptions options;
    options.time_limit = std::chrono::seconds(20);
    base::run_process(cmd, options);
  };
  exec();
  std::vector<std::string> bearers;
  for (const auto& q : r.server.requests()) {
    // The connect's own probe goes to the same route and is told apart by the "ping" in its body.
    // Without this filter the first bearer would be the probe's rt1.
    if (q.method == "POST" && q.target == "/v1/responses" && q.body.find("\"ping\"") == std::string::npos) {
      bearers.push_back(q.authorization.value_or(""));
    }
  }
  ASSERT_FALSE(bearers.empty()) << "Codex did not call the router";
  EXPECT_EQ(bearers.front(), "Bearer rt2");  // rt1 was the connect's probe

  r.undo(notes);
  EXPECT_EQ(read(r.config), before);
  // Counted after the undo, whose revoke is itself a request, so that any increase below could
  // come only from Codex.
  const std::size_t seen = r.server.request_count();
  exec();
  EXPECT_EQ(r.server.request_count(), seen);
}

TEST(CodexRouting, AnItemTheUserChangedStaysWithItsNoteAndTheRestGoesBack) {
  CodexRouting r;
  const std::string original = read(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/routing/codex/comments.toml");
  write_text(r.config, original);
  Notes notes;
  r.connect(notes);
  TomlDocument edited(read(r.config));
  // The value is given as TOML source, which is why the quotes are part of it.
  edited.set({"model"}, "\"my-model\"");
  write_text(r.config, edited.text());
  // Must be asked while the state file still exists; undo deletes it.
  EXPECT_TRUE(codex_routing_changed(*read_codex_routing_state(r.state_path)));
  r.undo(notes);
  EXPECT_EQ(notes, Notes{"Codex's setting 'model' changed since it was connected, so it was left as it is."});
  std::string want = original;
  // The 7 covers the five characters of gpt-5 and its two quotes. The rest of the original,
  // comments included, has to come back unchanged around the user's value.
  want.replace(want.find("\"gpt-5\""), 7, "\"my-model\"");
  EXPECT_EQ(read(r.config), want);

  // config.toml deleted after connecting: a note per item and an empty file, as it existed before.
  r.connect(notes = {});
  fs::remove(r.config);
  EXPECT_TRUE(codex_routing_changed(*read_codex_routing_state(r.state_path)));
  r.undo(notes);
  EXPECT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes.front(), "Codex's setting 'mcp_servers.torvel' changed since it was connected, so it was left as it is.");
  // The state recorded that the file existed before connecting. With every routed item gone there
  // is nothing to take out, so what is left is an empty file and not a missing one.
  EXPECT_EQ(read(r.config), "");

  // Made invalid meanwhile: the undo stops with the reader's error and writes nothing.
  write_text(r.config, original);
  r.connect(notes = {});
  write_text(r.config, "model = \n");
  const auto state = read_codex_routing_state(r.state_path);
  // Called directly and not through r.undo, so that the exception can be caught as text while the
  // state is already in hand.
  EXPECT_EQ(error_text([&] { undo_codex_routing(*state, notes); }).rfind(r.config.string() + " is not valid TOML", 0), 0u);
  EXPECT_EQ(read(r.config), "model = \n");
}

TEST(CodexRouting, EveryFailurePutsTheFilesBackAndGivesBackTheMcpCredential) {
  // Holds a model and an MCP server of the user's own, so a careless rollback would show in
  // either.
  const std::string before = "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"d\"\n";
  struct Case {
    const char* name;
    std::function<void(CodexRouting&)> arrange;
    std::string error;  // the start of the error
    // False for failures found before the MCP credential is requested: the router's refusal and an
    // LLM config lacking its model or provider. Where it is true, the failed connect has to revoke
    // what it was issued.
    bool mcp_issued = true;
  };
  const Case cases[] = {
      {"codex rejects the file, with its reason on stdout",
       [](CodexRouting& r) {
         // The first line is ordinary output and the second is a JSON error. The message has to be
         // picked out of the JSON, without the "loading" before it.
         r.stand_in_codex("echo 'loading'; echo '{\"error\":{\"message\":\"unknown field `bogus`\"}}'; exit 1");
       },
       "Codex rejected the generated configuration: unknown field `bogus`"},
      {"codex rejects the file, with its reason on stderr",
       [](CodexRouting& r) { r.stand_in_codex("echo '  bad config  ' >&2; exit 1"); },
       "Codex rejected the generated configuration: bad config"},
      {"codex cannot be started", [](CodexRouting& r) { r.codex = r.dir / "missing/codex"; },
       "failed to validate the Codex configuration: "},
      {"a file where the routing folder must be", [](CodexRouting& r) { write_text(r.dir / "state/routing", "x"); },
       "failed to create "},
      {"config.toml without its owner's write bit",
       [](CodexRouting& r) { fs::permissions(r.config, fs::perms::owner_read | fs::perms::group_read); },
       "failed to write the Codex config: failed to write "},
      {"an inline model_providers",
       [](CodexRouting& r) { write_text(r.config, "model_providers = { a = { name = \"x\" } }\n"); },
       "Codex's setting 'model_providers' must be a table"},
      {"the router refuses the LLM config",
       [](CodexRouting& r) {
         // A 403 stops the connect, whereas the 500 in the soft-failure test only adds a note. The
         // server's message is trimmed before it goes into the sentence.
         r.server.push("POST", "/v1/responses",
                       FakeAnswer::json(403, R"({"error":{"message":" no access to gpt-5 "}})"));
       },
       "Torvel can't route Codex with this LLM config: no access to gpt-5. Choose another one.", false},
      {"the LLM config names no model",
       [](CodexRouting& r) { r.connection.llm_config = base::Json{{"provider", "openai"}, {"model", " "}}; },
       "the LLM config names no model, and Codex needs one: set a model on it on the LLM router page", false},
      {"the LLM config has no provider", [](CodexRouting& r) { r.connection.llm_config = base::Json{{"model", "m"}}; },
       "the LLM config is missing a provider", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodexRouting r;
    write_text(r.config, before);
    c.arrange(r);
    // Read after arrange, because one case rewrites the config. The failed connect must restore
    // what it found, not the text written first.
    const std::string config_before = read(r.config);
    Notes notes;
    const std::string error = error_text([&] { r.connect(notes); });
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(read(r.config), config_before);
    // The state is written before the config is validated and saved, so a later failure must
    // remove it again, or a following undo would act on a connect that never took effect.
    EXPECT_FALSE(fs::is_regular_file(r.state_path));
    EXPECT_EQ(r.count("POST", "/api/agents/a1/mcp-token"), c.mcp_issued ? 1u : 0u);
    EXPECT_EQ(r.count("DELETE", "/api/agents/a1/mcp-token"), c.mcp_issued ? 1u : 0u);
  }

  // A file where Codex's folder must be: the state written first is taken back.
  CodexRouting r;
  // The file sits exactly where CODEX_HOME points, so the state can be written but the config
  // can't.
  write_text(r.dir / "codex", "not a folder");
  Notes notes;
  EXPECT_EQ(error_text([&] { r.connect(notes); }).rfind("failed to write the Codex config: ", 0), 0u);
  EXPECT_FALSE(fs::exists(r.state_path));
  EXPECT_EQ(read(r.dir / "codex"), "not a folder");
  EXPECT_EQ(r.count("DELETE", "/api/agents/a1/mcp-token"), 1u);
}

TEST(CodexRouting, SoftFailuresConnectWithTheirNotes) {
  CodexRouting r;
  // An array can't take a torvel entry. Compare the inline model_providers above, which stops the
  // connect: LLM routing can't do without that table, but it can do without MCP tools.
  write_text(r.config, "mcp_servers = [\"x\"]\n");
  // Takes the place of the probe's usual 200. A server error says nothing about whether the config
  // would be accepted, so the connect goes on.
  r.server.push("POST", "/v1/responses", FakeAnswer::json(500, "oops"));
  Notes notes;
  r.connect(notes);
  EXPECT_EQ(notes, (Notes{"LLM routing couldn't be checked before connecting (HTTP 500); it was connected anyway.",
                          "MCP tools aren't connected: Codex's 'mcp_servers' setting is not a table. LLM routing is."}));
  // The MCP credential was issued before the array was found to be unusable, so the connect gives
  // it back at once.
  EXPECT_EQ(r.count("DELETE", "/api/agents/a1/mcp-token"), 1u);
  const auto state = read_codex_routing_state(r.state_path);
  // The state records that no MCP server was installed, and this is what keeps the undo from
  // touching the user's array.
  EXPECT_EQ(state->installed_mcp_server, std::nullopt);
  // Its undo touches no MCP entry and gives back no credential.
  r.undo(notes = {});
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(read(r.config), "mcp_servers = [\"x\"]\n");
  // Still one: the connect already gave the credential back, and the undo must not revoke a second
  // time.
  EXPECT_EQ(r.count("DELETE", "/api/agents/a1/mcp-token"), 1u);
}
