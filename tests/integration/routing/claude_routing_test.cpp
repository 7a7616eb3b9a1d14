// Claude Code's routing through the whole connect and disconnect: settings.json as Claude Code
// writes it comes back as it was, edits made in between are kept with their notes, and each
// failing step takes back what it wrote.

#include <gtest/gtest.h>

#include "coding_agents/integration/detection.hpp"
#include "coding_agents/routing/claude_routing.hpp"
#include "coding_agents/routing/connect_flow.hpp"
#include "coding_agents/routing/restore.hpp"
#include "integration/routing/routing_fixture.hpp"
#include "platform/app_location.hpp"
#include "support/error_text.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using base::Json;
using test::error_text;
using test::read_text;
using test::write_text;
using torvel::testing::FakeAnswer;

namespace {

const fs::path kFixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/routing/claude";

// Goes through the application's own reader, for which a missing settings.json counts as an empty
// object. Comparisons made with it are of values, not of bytes.
Json settings_json(const test::RoutingHome& h) { return read_claude_settings(h.settings()); }

// Takes no folder, so the path follows the environment of the moment. Call it while the test's
// RoutingHome is alive.
fs::path desktop_state() { return routing_state_path(AgentKind::Claude, RoutingLocation::Desktop); }

// Checks both halves of a connect: the helper command and base URL in settings.json, and the MCP
// server registered with Claude Code. Both must name the same fake server.
void expect_routed(const test::RoutingHome& h) {
  const Json s = settings_json(h);
  EXPECT_EQ(s["apiKeyHelper"], token_command_line(platform::system_app_location().current_exe(), AgentKind::Claude));
  EXPECT_EQ(s["env"]["ANTHROPIC_BASE_URL"], h.server.url());
  // Parsed before comparing, so the key order and spacing in which the registration was stored
  // don't matter.
  EXPECT_EQ(Json::parse(read_text(h.registration())),
            (Json{{"headers", {{"Authorization", "Bearer mcp-tok"}}}, {"type", "http"}, {"url", h.server.url() + "/api/mcp"}}));
}

}  // namespace

TEST(ClaudeRouting, SettingsComeBackAsClaudeCodeWroteThem) {
  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(kFixtures)) cases.push_back(e.path());
  // Directory order is unspecified; sorting makes the cases run in the same order everywhere.
  std::sort(cases.begin(), cases.end());
  cases.push_back({});  // no settings.json at all
  // Keeps the test from passing on an empty or moved fixture folder. The missing-file case is
  // already counted, so at least five fixtures are needed.
  ASSERT_GE(cases.size(), 6u);
  for (const fs::path& fixture : cases) {
    SCOPED_TRACE(fixture.empty() ? "(missing)" : fixture.filename().string());
    test::RoutingHome h;
    const std::string before = fixture.empty() ? "" : read_text(fixture);
    if (!fixture.empty()) write_text(h.settings(), before);
    // Read with the same reader as after the disconnect, so a change of layout alone doesn't count
    // as a difference.
    const Json before_json = read_claude_settings(h.settings());

    // Connect twice: the second undoes the first before it writes.
    for (int round = 0; round < 2; ++round) {
      const RoutingConnectAnswer answer = routing_connect(AgentKind::Claude, std::nullopt);
      // The full list is compared, so in the second round this also proves that undoing the first
      // connect added no note of its own.
      EXPECT_EQ(answer.notes, (Notes{"Restart Claude Code so it picks up the change."}));
      EXPECT_EQ(answer.harness.connected_by, RoutingLocation::Desktop);
      EXPECT_TRUE(answer.harness.mcp);
      EXPECT_FALSE(answer.harness.changed);
      EXPECT_EQ(answer.harness.agent_name, "my-agent");
      EXPECT_EQ(answer.provider, "anthropic");
      EXPECT_EQ(answer.model, "claude-x");
      expect_routed(h);
    }
    Notes notes;
    // The answer lists the locations that were undone. Two connects still give one entry, because
    // the second connect replaced the first instead of stacking on it.
    EXPECT_EQ(routing_disconnect(AgentKind::Claude, notes), std::vector<RoutingLocation>{RoutingLocation::Desktop});
    EXPECT_EQ(notes, Notes{});
    EXPECT_EQ(read_claude_settings(h.settings()), before_json);
    // A file already in the written form (sorted keys, two spaces, final line feed) comes back byte for byte.
    if (fixture.filename().string().starts_with("our_form")) EXPECT_EQ(read_text(h.settings()), before);
    EXPECT_FALSE(fs::exists(h.registration()));
    EXPECT_FALSE(fs::exists(desktop_state()));
    // Each connect's credential went back: once by the second connect's undo, once by the disconnect.
    EXPECT_EQ(h.count("DELETE " + h.mcp_route()), 2u);
  }
}

TEST(ClaudeRouting, EditsMadeAfterConnectingAreKeptWithTheirNotes) {
  const std::string helper_note = "Claude Code's setting 'apiKeyHelper' changed since it was connected, so it was left as it is.";
  const std::string env_note =
      "Claude Code's setting 'env.ANTHROPIC_BASE_URL' changed since it was connected, so it was left as it is.";
  // Each case connects over `before`, applies `edit`, then restores and expects `after`. An empty
  // `edit` means that settings.json is deleted. `changed` is what the status must report between
  // the edit and the restore.
  struct Case {
    const char* name;
    Json before;  // null: no settings.json
    std::function<void(Json&)> edit;
    std::function<Json(const std::string& server)> after;
    Notes notes;
    bool changed;
  };
  // Tracing the first case: connecting replaces the helper 7 and adds the base URL beside A. The
  // user then sets "mine.sh". The undo sees a helper that isn't the one it wrote and leaves it, so
  // 7 doesn't return, while the untouched base URL is removed and A stays. In the fourth case
  // connecting created env itself, yet the undo may drop only its own key, because MINE now lives
  // there too.
  const std::vector<Case> cases = {
      {"helper edited, base URL put back", Json{{"apiKeyHelper", 7}, {"env", {{"A", "1"}}}},
       [](Json& s) { s["apiKeyHelper"] = "mine.sh"; },
       [](const std::string&) { return Json{{"apiKeyHelper", "mine.sh"}, {"env", {{"A", "1"}}}}; },
       {helper_note}, true},
      {"base URL with a trailing slash counts as ours", Json{{"env", {{"ANTHROPIC_BASE_URL", "https://old"}}}},
       [](Json& s) { s["env"]["ANTHROPIC_BASE_URL"] = s["env"]["ANTHROPIC_BASE_URL"].get<std::string>() + "/"; },
       [](const std::string&) { return Json{{"env", {{"ANTHROPIC_BASE_URL", "https://old"}}}}; }, {}, false},
      {"base URL pointed elsewhere", Json::object(),
       [](Json& s) { s["env"]["ANTHROPIC_BASE_URL"] = "https://elsewhere"; },
       [](const std::string&) { return Json{{"env", {{"ANTHROPIC_BASE_URL", "https://elsewhere"}}}}; }, {env_note}, true},
      {"env added by routing keeps the user's new key", nullptr, [](Json& s) { s["env"]["MINE"] = "x"; },
       [](const std::string&) { return Json{{"env", {{"MINE", "x"}}}}; }, {}, false},
      {"settings deleted", Json{{"model", "opus"}}, nullptr, [](const std::string&) { return Json::object(); },
       {helper_note, env_note}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RoutingHome h;
    // A null `before` differs from an empty object: the first leaves no file, the second writes
    // one holding "{}".
    if (!c.before.is_null()) write_text(h.settings(), c.before.dump());
    routing_connect(AgentKind::Claude, std::nullopt);
    if (c.edit) {
      Json s = settings_json(h);
      c.edit(s);
      write_text(h.settings(), s.dump());
    } else {
      fs::remove(h.settings());
    }
    // Has to be asked before the restore, which deletes the state that the status compares the
    // settings with.
    EXPECT_EQ(routing_status(AgentKind::Claude).changed, c.changed);
    Notes notes;
    // True means there was a saved state to undo. The second call below returns false because this
    // one removed it.
    EXPECT_TRUE(routing_restore(AgentKind::Claude, RoutingLocation::Desktop, notes));
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(settings_json(h), c.after(h.server.url()));
    EXPECT_FALSE(fs::exists(desktop_state()));
    // Once more: nothing is left to undo.
    EXPECT_FALSE(routing_restore(AgentKind::Claude, RoutingLocation::Desktop, notes));
  }
}

TEST(ClaudeRouting, AnMcpRefusalCostsOnlyTheTools) {
  test::RoutingHome h;
  // The text in this file becomes the error of `claude mcp add-json`, and it appears in the note
  // without its line feed.
  write_text(h.add_json_refusal(), "error: unknown option '--scope'\n");
  const RoutingConnectAnswer answer = routing_connect(AgentKind::Claude, std::nullopt);
  EXPECT_EQ(answer.notes, (Notes{"MCP tools aren't connected: Claude Code refused the Torvel server (claude mcp add-json "
                                 "failed: error: unknown option '--scope'). LLM routing is.",
                                 "Restart Claude Code so it picks up the change."}));
  EXPECT_FALSE(answer.harness.mcp);
  // The credential had already been issued when Claude Code refused the server, so the connect
  // itself must give it back.
  EXPECT_EQ(h.count("DELETE " + h.mcp_route()), 1u);
  const auto state = read_claude_routing_state(desktop_state());
  ASSERT_TRUE(state);
  // This flag is what the later undo goes by: with it false there is no server to remove and no
  // credential left to revoke.
  EXPECT_FALSE(state->mcp_installed);
  EXPECT_EQ(settings_json(h)["env"]["ANTHROPIC_BASE_URL"], h.server.url());

  // Its undo neither runs `claude mcp remove` nor revokes again.
  Notes notes;
  routing_disconnect(AgentKind::Claude, notes);
  EXPECT_EQ(h.count("DELETE " + h.mcp_route()), 1u);
  // There was no settings.json before, but the undo leaves an empty object behind rather than
  // deleting the file.
  EXPECT_EQ(read_text(h.settings()), "{}\n");
}

TEST(ClaudeRouting, AFailingStepTakesBackWhatItWroteAndTheLlmConfig) {
  struct Case {
    const char* name;
    std::function<void(test::RoutingHome&)> break_it;
    std::string error;  // the start of the error
    // Tells on which side of the MCP credential request the step fails. Unreadable settings and an
    // unsuitable env stop the connect before the request; folders that can't be created and a file
    // that can't be written stop it afterwards.
    bool asked_for_mcp;
  };
  const std::vector<Case> cases = {
      {"state folder is a file", [](test::RoutingHome& h) { write_text(h.state_dir() / "routing", "x"); },
       "failed to create ", true},
      {"Claude's folder is a file", [](test::RoutingHome& h) { write_text(h.dir / "claude", "x"); },
       "failed to create ", true},
      {"settings not JSON", [](test::RoutingHome& h) { write_text(h.settings(), "{\n  \"a\": 1,\n}\n"); },
       " at line 3 column 1", false},
      {"env is text", [](test::RoutingHome& h) { write_text(h.settings(), R"({"env":"A=1"})"); },
       "Claude Code's setting 'env' must be a JSON object", false},
      {"settings read-only", [](test::RoutingHome& h) {
         // The content is valid and still readable, so the connect gets past its checks and fails
         // at the write itself.
         write_text(h.settings(), "{}");
         ::chmod(h.settings().c_str(), 0444);
       },
       "failed to write " , true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RoutingHome h;
    // The agent's config moves from c0 to "fast" (c1); a failure must put c0 back.
    h.server.push("GET", h.config_route(),
                  FakeAnswer::json(200, R"({"data":{"llm_config_id":"c0","llm_config":{"model":"m0"}}})"));
    // The connect is given a name, and this list is where "fast" becomes the id c1 that the first
    // patch must carry.
    h.server.push("GET", "/api/llm-configs", FakeAnswer::json(200, R"({"data":[{"id":"c1","name":"fast"}]})"));
    c.break_it(h);
    // Taken after break_it, since that is the content the failed connect has to leave behind. Two
    // cases have no settings.json, and there both reads must give the same result.
    const std::string settings_before = read_text(h.settings());
    const std::string error = error_text([] { routing_connect(AgentKind::Claude, std::string("fast")); });
    // Searched for anywhere in the message, because the JSON error is known here just by the
    // position it ends with.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(read_text(h.settings()), settings_before);
    EXPECT_FALSE(fs::is_regular_file(desktop_state()));
    EXPECT_FALSE(fs::exists(h.registration()));
    // Every case expects both patches in this order, even those that stop before the MCP request.
    // The LLM config is therefore moved before the settings are looked at, and each later failure
    // has to move it back.
    EXPECT_EQ(h.patches(), (std::vector<std::string>{R"({"llm_config_id":"c1"})", R"({"llm_config_id":"c0"})"}));
    EXPECT_EQ(h.count("POST " + h.mcp_route()), c.asked_for_mcp ? 1u : 0u);
    // One revoke for one issued credential, and none where none was asked for.
    EXPECT_EQ(h.count("DELETE " + h.mcp_route()), c.asked_for_mcp ? 1u : 0u);
  }
}

TEST(ClaudeRouting, AnUndoThatCannotReadTheSettingsKeepsItsStateForTheNextTry) {
  test::RoutingHome h;
  write_text(h.settings(), R"({"model":"opus"})");
  routing_connect(AgentKind::Claude, std::nullopt);
  // Broken only after connecting, so the connect succeeds and it is the undo that meets the
  // unreadable file.
  write_text(h.settings(), "{ broken");
  Notes notes;
  EXPECT_NE(error_text([&] { routing_restore(AgentKind::Claude, RoutingLocation::Desktop, notes); }).find(" at line 1 column"),
            std::string::npos);
  // The registration and the credential went first; the state stays.
  EXPECT_FALSE(fs::exists(h.registration()));
  // The undo works from the outside in: the registration and credential go before settings.json is
  // read, which is why the failure can't hold them back.
  EXPECT_EQ(h.count("DELETE " + h.mcp_route()), 1u);
  EXPECT_TRUE(fs::exists(desktop_state()));

  // Rebuilds the file as the connect had left it: the user's model plus the two routed values.
  // Both then match the saved state, so the second undo takes them out without a note.
  Json repaired = Json::parse(R"({"model":"opus"})");
  // Taken from the state rather than typed in, because the undo removes the helper only if it
  // still equals the command recorded there.
  repaired["apiKeyHelper"] = read_claude_routing_state(desktop_state())->helper_command;
  repaired["env"]["ANTHROPIC_BASE_URL"] = h.server.url();
  write_text(h.settings(), repaired.dump());
  EXPECT_TRUE(routing_restore(AgentKind::Claude, RoutingLocation::Desktop, notes));
  // The second try finds the registration already gone and must not report that as a problem.
  EXPECT_EQ(notes, Notes{});
  EXPECT_EQ(settings_json(h), Json::parse(R"({"model":"opus"})"));
}

TEST(ClaudeRouting, UndoNotesWhatItCouldNotGiveBack) {
  test::RoutingHome h;
  routing_connect(AgentKind::Claude, std::nullopt);
  // Signed out of that server, and Claude Code uninstalled.
  write_text(h.state_dir() / "servers.json", "{}");
  fs::remove(h.dir / "bin/claude");
  // A real installation would be found in place of the deleted one, and the undo would then run
  // it, so the test stops here.
  if (find_agent_executable("claude")) GTEST_SKIP() << "a real claude is installed";
  Notes notes;
  // Still true: an unreachable Claude Code or server gives a note but doesn't stop the undo, and
  // the settings go back all the same.
  EXPECT_TRUE(routing_restore(AgentKind::Claude, RoutingLocation::Desktop, notes));
  EXPECT_EQ(notes, (Notes{"Couldn't remove the Torvel MCP server from Claude Code: Claude Code is not on this computer any more",
                          "The MCP gateway credential on " + h.server.url() + " wasn't revoked: the app isn't signed in there."}));
  EXPECT_EQ(read_text(h.settings()), "{}\n");
}

TEST(ClaudeRouting, AStateOfAnotherVersionBlocksTheUndo) {
  test::RoutingHome h;
  routing_connect(AgentKind::Claude, std::nullopt);
  Json state = Json::parse(read_text(desktop_state()));
  // Everything else in the state stays valid, so the version alone must cause the refusal.
  state["version"] = 2;
  write_text(desktop_state(), state.dump());
  const std::string settings = read_text(h.settings());
  Notes notes;
  EXPECT_EQ(error_text([&] { routing_restore(AgentKind::Claude, RoutingLocation::Desktop, notes); }),
            "unsupported routing state version 2 in " + desktop_state().string());
  // The version is checked before anything is undone, so the settings, the state and the
  // registration all stay. A half-finished undo would leave a state that no longer describes what
  // is installed.
  EXPECT_EQ(read_text(h.settings()), settings);
  EXPECT_TRUE(fs::exists(desktop_state()));
  EXPECT_TRUE(fs::exists(h.registration()));
}

TEST(ClaudeRouting, TheUsersOwnTorvelMcpServerComesBackAfterTheDisconnect) {
  // The number in env is far beyond 64 bits. An ordinary parse would turn it into a rounded
  // double, so the comparisons below read with kKeepText, which keeps its digits.
  const std::string mine = R"({"type":"stdio","command":"my-torvel-mcp","args":["--x"],"env":{"N":123456789012345678901234567890}})";
  const Json mine_json = base::parse_json(mine, base::JsonNumbers::kKeepText);
  std::vector<fs::path> cases = {kFixtures / "as_written.json", kFixtures / "our_form_big_numbers.json", {}};
  for (const fs::path& fixture : cases) {
    SCOPED_TRACE(fixture.empty() ? "(missing)" : fixture.filename().string());
    test::RoutingHome h;
    const std::string before = fixture.empty() ? "" : read_text(fixture);
    if (!fixture.empty()) write_text(h.settings(), before);
    h.add_user_mcp_server(mine);

    // Connect twice: the second undoes the first, the user's server included, and saves it again.
    for (int round = 0; round < 2; ++round) {
      const RoutingConnectAnswer answer = routing_connect(AgentKind::Claude, std::nullopt);
      EXPECT_EQ(answer.notes, (Notes{"Restart Claude Code so it picks up the change."}));
      expect_routed(h);
      const auto state = read_claude_routing_state(desktop_state());
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->original_mcp_server.present);
      // In the second round this fails if the server is saved before the first connect is undone:
      // the state would then hold Torvel's own entry, and the user's would be lost at the
      // disconnect.
      EXPECT_EQ(state->original_mcp_server.value, mine_json);
    }
    Notes notes;
    routing_disconnect(AgentKind::Claude, notes);
    EXPECT_EQ(notes, Notes{});
    EXPECT_EQ(base::parse_json(read_text(h.registration()), base::JsonNumbers::kKeepText), mine_json);
    // Three strengths of check: no file before gives an empty object, a file already in the
    // written form must match byte for byte, and any other file must match in value, with big
    // numbers compared by their text.
    if (fixture.empty()) {
      EXPECT_EQ(read_text(h.settings()), "{}\n");
    } else if (fixture.filename().string().starts_with("our_form")) {
      EXPECT_EQ(read_text(h.settings()), before);
    } else {
      EXPECT_EQ(read_claude_settings(h.settings()), base::parse_json(before, base::JsonNumbers::kKeepText));
    }
  }
}

TEST(ClaudeRouting, TheUsersOwnTorvelMcpServerIsNeverLost) {
  const std::string mine = R"({"type":"http","url":"https://mine.example/mcp"})";
  {
    SCOPED_TRACE("Claude Code refuses ours: the user's goes back at once and the state keeps nothing of it");
    test::RoutingHome h;
    h.add_user_mcp_server(mine);
    write_text(h.add_json_refusal(), "error: invalid\n");
    const RoutingConnectAnswer answer = routing_connect(AgentKind::Claude, std::nullopt);
    EXPECT_FALSE(answer.harness.mcp);
    EXPECT_EQ(answer.notes.size(), 2u);  // the refusal and the restart
    // The registration is stored as compact JSON, so the expected text is passed through the same
    // form instead of comparing with the literal.
    EXPECT_EQ(read_text(h.registration()), base::to_compact_json(Json::parse(mine)));
    // The user's server is already back, so the state must not claim a saved original. The
    // disconnect below then has nothing to put back and leaves the registration alone.
    EXPECT_FALSE(read_claude_routing_state(desktop_state())->original_mcp_server.present);
    Notes notes;
    routing_disconnect(AgentKind::Claude, notes);
    EXPECT_EQ(read_text(h.registration()), base::to_compact_json(Json::parse(mine)));
  }
  {
    SCOPED_TRACE("an undo run again after a failure keeps the user's server it put back");
    test::RoutingHome h;
    h.add_user_mcp_server(mine);
    routing_connect(AgentKind::Claude, std::nullopt);
    write_text(h.settings(), "{ broken");
    Notes notes;
    // The undo throws on the broken settings, but by then it has already put the user's server
    // back, as the next line checks.
    EXPECT_THROW(routing_disconnect(AgentKind::Claude, notes), base::Error);
    EXPECT_EQ(read_text(h.registration()), base::to_compact_json(Json::parse(mine)));
    // Valid again but without either routed value, so the second undo finds both settings changed
    // and writes a note for each.
    write_text(h.settings(), "{}");
    routing_disconnect(AgentKind::Claude, notes);
    EXPECT_EQ(read_text(h.registration()), base::to_compact_json(Json::parse(mine)));
    // Only the settings the user replaced are told; nothing about the MCP server.
    EXPECT_EQ(notes.size(), 2u);
    for (const auto& note : notes) EXPECT_TRUE(note.starts_with("Claude Code's setting '")) << note;
    const std::string log = read_text(h.dir / "claude.log");
    // The log has one line for each call of claude. Four in total means that the second disconnect
    // made none; another remove there would have deleted the user's own server.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;  // remove, add, remove, add back
  }
  {
    SCOPED_TRACE("Claude Code is gone at the disconnect: a note for each");
    test::RoutingHome h;
    h.add_user_mcp_server(mine);
    routing_connect(AgentKind::Claude, std::nullopt);
    fs::remove(h.dir / "bin/claude");
    if (find_agent_executable("claude")) GTEST_SKIP() << "a real claude is installed";
    Notes notes;
    routing_disconnect(AgentKind::Claude, notes);
    // Removing Torvel's server and putting back the user's are reported separately and in that
    // order, so the user learns that their own entry is still missing.
    EXPECT_EQ(notes, (Notes{"Couldn't remove the Torvel MCP server from Claude Code: Claude Code is not on this computer any more",
                            "Couldn't put back your own MCP server 'torvel' in Claude Code: Claude Code is not on this "
                            "computer any more"}));
  }
}
