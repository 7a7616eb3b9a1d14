#include "coding_agents/integration/hook_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using torvel::base::Json;
using torvel::test::ScopedEnv;
using torvel::test::TempHome;
using torvel::test::error_text;

namespace {

const std::string kCmd = "bash '/h/.claude/hooks/torvel-session-report.sh'";

Json doc(const char* text) { return torvel::base::parse_json(text); }

}  // namespace

TEST(HookFiles, QuotesPathsForTheShell) {
  EXPECT_EQ(shell_single_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(hook_command("/a b/hooks/torvel-session-report.sh"), "bash '/a b/hooks/torvel-session-report.sh'");
  EXPECT_EQ(session_report_script_path("/c"), fs::path("/c/hooks/torvel-session-report.sh"));
  EXPECT_THROW(hook_command("/a/\xff/x.sh"), torvel::base::Error);
}

TEST(HookFiles, ScriptTextIsTheTenLines) {
  const std::string want =
      "#!/usr/bin/env bash\n"
      "# Managed by the Torvel desktop app - do not edit. torvel-hook-version: 4\n"
      "# Captures this session's completed turns for Torvel.\n"
      "mkdir -p '/s/it'\"'\"'s'\n"
      "if [ -t 0 ]; then payload=''; else payload=$(cat); fi\n"
      "report() { printf '%s' \"$payload\" | TORVEL_DESKTOP_STATE_DIR='/s/it'\"'\"'s' '/opt/t/torvel-desktop' "
      "agents report --agent 'claude' >>'/s/it'\"'\"'s/report.log' 2>&1; }\n"
      "report || true\n"
      "# The agent can write a turn's last message after this hook returns: look again shortly.\n"
      "( sleep 5; report; sleep 15; report ) </dev/null >/dev/null 2>&1 &\n"
      "exit 0\n";
  EXPECT_EQ(session_report_script_text("claude", 4, "/s/it's", "/opt/t/torvel-desktop"), want);
}

TEST(HookFiles, EntriesPerAgentKeepTheUsersHooks) {
  struct Case {
    const char* name;
    AgentKind kind;
    const char* before;
    const char* installed;
    const char* removed;
  };
  const Case cases[] = {
      {"claude: empty document", AgentKind::Claude, "{}",
       R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10}]}],
           "SubagentStop":[{"matcher":"*","hooks":[{"type":"command","command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10}]}]}})",
       R"({"hooks":{}})"},
      {"claude: a mixed group keeps the user's hook, our old group goes, our new one ends the list", AgentKind::Claude,
       R"({"model":"x","hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"bash /old/torvel-session-report.sh"},{"type":"command","command":"mine"}]},
           {"hooks":[{"command":"x/torvel-session-report.sh"}]},{"hooks":[]},"odd"],"Other":[1]}})",
       R"({"model":"x","hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"mine"}]},"odd",
           {"matcher":"*","hooks":[{"type":"command","command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10}]}],
           "SubagentStop":[{"matcher":"*","hooks":[{"type":"command","command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10}]}],"Other":[1]}})",
       R"({"model":"x","hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"mine"}]},"odd"],"Other":[1]}})"},
      {"codex: four events, groups without matcher", AgentKind::Codex, R"({"hooks":{"Stop":[{"hooks":[{"command":"u"}]}]}})",
       R"({"hooks":{"PostToolUse":[{"hooks":[{"type":"command","command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10}]}],
           "PreToolUse":[{"hooks":[{"type":"command","command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10}]}],
           "Stop":[{"hooks":[{"command":"u"}]},{"hooks":[{"type":"command","command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10}]}],
           "UserPromptSubmit":[{"hooks":[{"type":"command","command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10}]}]}})",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"u"}]}]}})"},
      {"cursor: version 1 on install, kept on removal; user entries stay", AgentKind::Cursor,
       R"({"version":7,"hooks":{"stop":[{"command":"mine"},{"command":"old torvel-session-report.sh"}]}})",
       R"({"version":1,"hooks":{
           "afterAgentResponse":[{"command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10,"matcher":"AgentResponse"}],
           "beforeSubmitPrompt":[{"command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10,"matcher":"UserPromptSubmit"}],
           "postToolUse":[{"command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10,"matcher":"*"}],
           "postToolUseFailure":[{"command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10,"matcher":"*"}],
           "preToolUse":[{"command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10,"matcher":"*"}],
           "stop":[{"command":"mine"},{"command":"bash '/h/.claude/hooks/torvel-session-report.sh'","timeout":10,"matcher":"Stop"}]}})",
       R"({"version":1,"hooks":{"stop":[{"command":"mine"}]}})"},
  };
  for (const auto& c : cases) {
    Json d = doc(c.before);
    add_hook_entries(c.kind, d, kCmd);
    EXPECT_EQ(d, doc(c.installed)) << c.name;
    add_hook_entries(c.kind, d, kCmd);  // installing twice leaves one entry per event
    EXPECT_EQ(d, doc(c.installed)) << c.name << " (twice)";
    drop_hook_entries(c.kind, d);
    EXPECT_EQ(d, doc(c.removed)) << c.name;
  }
}

TEST(HookFiles, RefusesDocumentsThatAreNotHookSettings) {
  TempHome home;
  const fs::path path = home.home() / "settings.json";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"comment", "{\n// x\n\"a\": 1}"},
      {"trailing comma", "{\"a\": 1,}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"bad UTF-8", "{\"a\": \"\xff\"}"},
      {"too deep", std::string(129, '[') + std::string(129, ']')},
      {"top-level array", "[]"},
      {"hooks not an object", R"({"hooks": []})"},
      {"event not an array", R"({"hooks": {"Stop": {}}})"},
  };
  for (const auto& c : cases) {
    torvel::base::write_file(path, c.text);
    EXPECT_TRUE(error_text([&] { read_agent_json(path, AgentJsonForm::kClaudeSettings); })
                    .starts_with(path.string() + " is not valid JSON — fix or move it, then retry: "))
        << c.name;
    EXPECT_TRUE(error_text([&] { read_agent_json(path, AgentJsonForm::kHooksJson); })
                    .starts_with(path.string() + " is not valid JSON; fix or move it, then retry: "))
        << c.name;
  }
  torvel::base::write_file(path, " \n\t");
  EXPECT_EQ(read_agent_json(path, AgentJsonForm::kClaudeSettings), Json::object());
  EXPECT_EQ(read_agent_json(home.home() / "missing.json", AgentJsonForm::kHooksJson), Json::object());
  fs::create_directories(home.home() / "dir.json");
  EXPECT_EQ(error_text([&] { read_agent_json(home.home() / "dir.json", AgentJsonForm::kHooksJson); }),
            "failed to read " + (home.home() / "dir.json").string() + ": Is a directory (os error 21)");
}

TEST(HookFiles, AgentFileWritesFollowLinksKeepModesAndRespectReadOnlyFiles) {
  TempHome home;
  const fs::path h = home.home();
  // A link whose target is missing: the target is created, the link stays.
  fs::create_directories(h / "real");
  fs::create_symlink(h / "real/settings.json", h / "settings.json");
  write_agent_hook_file(h / "settings.json", "{}");
  EXPECT_TRUE(fs::is_symlink(h / "settings.json"));
  EXPECT_EQ(torvel::base::read_file(h / "real/settings.json"), "{}");

  torvel::base::write_file(h / "mode.json", "1");
  fs::permissions(h / "mode.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_agent_hook_file(h / "mode.json", "2");
  EXPECT_EQ(fs::status(h / "mode.json").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  torvel::base::write_file(h / "ro.json", "1");
  fs::permissions(h / "ro.json", fs::perms::owner_read);
  EXPECT_EQ(error_text([&] { write_agent_hook_file(h / "ro.json", "2"); }),
            "failed to write " + (h / "ro.json").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(torvel::base::read_file(h / "ro.json"), "1");
}

TEST(HookFiles, ScriptAndPluginAreNeverWrittenOverTheUsersOwnFiles) {
  TempHome home;
  ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string());
  const fs::path dir = home.home() / ".claude";
  const fs::path script = write_session_report_script(dir, "claude", 4);
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_NO_THROW(write_session_report_script(dir, "claude", 4));  // ours: replaced

  torvel::base::write_file(script, "#!/bin/sh\necho mine\n");
  EXPECT_EQ(error_text([&] { write_session_report_script(dir, "claude", 4); }),
            "refusing to replace " + script.string() + ": Torvel didn't write it");
  EXPECT_EQ(torvel::base::read_file(script), "#!/bin/sh\necho mine\n");

  const fs::path plugin = opencode_plugin_path();
  fs::create_directories(plugin.parent_path());
  torvel::base::write_file(plugin, "export default {}\n");
  EXPECT_EQ(error_text([&] { install_agent_hook_entries(AgentKind::OpenCode, script); }),
            "refusing to replace " + plugin.string() + ": Torvel didn't write it");
  remove_agent_hooks(AgentKind::OpenCode);  // the user's plugin stays
  EXPECT_EQ(torvel::base::read_file(plugin), "export default {}\n");
}

TEST(HookFiles, PluginLoadsInTheFormOpenCodeAcceptsAndNamesTheScript) {
  const std::string text = opencode_plugin_text("/h/it's \"x\"/torvel-session-report.sh", 7);
  EXPECT_TRUE(text.starts_with("// Managed by torvel - do not edit. torvel-hook-version: 7\nexport default {\n"));
  EXPECT_NE(text.find("Bun.spawn([\"/h/it's \\\"x\\\"/torvel-session-report.sh\"], {"), std::string::npos);
  EXPECT_NE(text.find("server: async ({ client }) =>"), std::string::npos);
  EXPECT_NE(text.find("\"session.idle\""), std::string::npos);
  EXPECT_EQ(text.find("import"), std::string::npos);
  EXPECT_EQ(text.find("setup("), std::string::npos);
}

TEST(HookFiles, NumbersTheHooksDoNotTouchKeepTheirText) {
  TempHome home;
  const fs::path dir = home.home() / "agents";
  ScopedEnv claude("CLAUDE_CONFIG_DIR", (dir / "claude").string());
  ScopedEnv cursor("CURSOR_CONFIG_DIR", (dir / "cursor").string());
  // The written form (sorted keys, two spaces, no final line feed), with numbers no double keeps.
  const std::string settings =
      "{\n  \"cleanupPeriodDays\": 123456789012345678901234567890,\n  \"feedbackSurveyRate\": 5E-2,\n"
      "  \"hooks\": {},\n  \"x\": [\n    1e3,\n    0.10\n  ]\n}";
  for (const AgentKind kind : {AgentKind::Claude, AgentKind::Cursor}) {
    const fs::path file = agent_hook_file(kind);
    fs::create_directories(file.parent_path());
    torvel::base::write_file(file, settings);
    install_agent_hook_entries(kind, session_report_script_path(file.parent_path()));
    const std::string installed = torvel::base::read_file(file);
    for (const char* number : {"123456789012345678901234567890", "5E-2", "1e3", "0.10"}) {
      EXPECT_NE(installed.find(number), std::string::npos) << number;
    }
    remove_agent_hooks(kind);
    if (kind == AgentKind::Claude) EXPECT_EQ(torvel::base::read_file(file), settings);
  }
}
