// Codex's trust records follow the hooks they trust when our hook edit moves them, and ours are
// exactly those of our entries, for re-installs and removals over hook files of many shapes.

#include "coding_agents/integration/codex_trust.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/routing/toml_edit.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using base::Json;

namespace {

struct CodexHome {
  test::TempHome home;
  test::ScopedEnv codex{"CODEX_HOME", (home.home() / ".codex").string()};
  CodexHome() { fs::create_directories(home.home() / ".codex"); }
  fs::path hooks() const { return home.home() / ".codex/hooks.json"; }
  fs::path config() const { return home.home() / ".codex/config.toml"; }
  fs::path script() const { return session_report_script_path(home.home() / ".codex"); }
};

Json user_hook(const std::string& name) {
  return Json{{"type", "command"}, {"command", "/usr/local/bin/" + name}, {"timeout", 5}};
}

// A hooks.json in which "ours" stands for the application's hook object.
Json hooks_file(const Json& shape, const std::string& our_command) {
  Json doc = shape;
  for (auto& [event, groups] : doc["hooks"].items()) {
    for (auto& group : groups) {
      for (auto& h : group["hooks"]) {
        if (h == "ours") h = Json{{"type", "command"}, {"command", our_command}, {"timeout", 10}};
      }
    }
  }
  return doc;
}

// Every hook of `doc` with its trust key and hash.
std::map<std::string, std::string> trust_of(const fs::path& hooks_json, const Json& doc) {
  std::map<std::string, std::string> out;
  for (const auto& [event, groups] : doc["hooks"].items()) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t h = 0; h < groups[g]["hooks"].size(); ++h) {
        const std::string snake = codex_event_snake(event);
        out[codex_trust_key(hooks_json, snake, g, h)] = codex_trusted_hash(snake, groups[g]["hooks"][h]);
      }
    }
  }
  return out;
}

// The records of config.toml: key -> trusted_hash.
std::map<std::string, std::string> records(const fs::path& config) {
  const TomlDocument doc(base::read_file_if_exists(config).value_or(""));
  std::map<std::string, std::string> out;
  for (const auto& key : doc.keys_of({"hooks", "state"})) {
    out[key] = doc.string_at({"hooks", "state", key, "trusted_hash"}).value_or("(none)");
  }
  return out;
}

void write_records(const fs::path& config, const std::string& head, const std::map<std::string, std::string>& recs) {
  std::string text = head;
  for (const auto& [key, hash] : recs) {
    text += "\n[hooks.state." + toml_string(key) + "]\ntrusted_hash = " + toml_string(hash) + "\n";
  }
  base::write_file(config, text);
}

}  // namespace

TEST(CodexTrust, RecordsFollowTheUsersHooksThroughReinstallAndRemoval) {
  // "ours" marks the application's hook; the user's hooks are trusted where they stand.
  const char* shapes[] = {
      // The user's group after ours (it moves to 0 on both), and one before ours (it stays).
      R"({"hooks":{"Stop":[{"hooks":["ours"]},{"hooks":[{"u":"a"}]}],
                   "UserPromptSubmit":[{"hooks":[{"u":"b"}]},{"hooks":["ours"]}]}})",
      // Before, between and after ours; two after; ours sharing a group with the user's hooks.
      R"({"hooks":{"Stop":[{"hooks":[{"u":"a"}]},{"hooks":["ours"]},{"hooks":[{"u":"b"}]}],
                   "PreToolUse":[{"hooks":["ours"]},{"hooks":[{"u":"c"}]},{"hooks":[{"u":"d"},{"u":"e"}]}],
                   "PostToolUse":[{"hooks":["ours",{"u":"f"}]},{"hooks":[{"u":"g"}]}],
                   "UserPromptSubmit":[{"hooks":[{"u":"h"},"ours"]}]}})",
      // Never installed: the user's hooks alone, one event we do not touch.
      R"({"hooks":{"Stop":[{"hooks":[{"u":"a"}]}],"SessionStart":[{"hooks":[{"u":"s"}]}]}})",
  };
  for (const char* shape_text : shapes) {
    for (const bool reinstall : {true, false}) {
      SCOPED_TRACE(std::string(reinstall ? "re-install " : "removal ") + shape_text);
      CodexHome h;
      const std::string ours = hook_command(h.script());
      Json shape = Json::parse(shape_text);
      for (auto& [event, groups] : shape["hooks"].items()) {
        for (auto& group : groups) {
          for (auto& hook : group["hooks"]) {
            if (hook.is_object()) hook = user_hook(hook["u"].get<std::string>());
          }
        }
      }
      const Json before = hooks_file(shape, ours);
      base::write_file(h.hooks(), base::to_pretty_json(before));
      // Every hook trusted, and a record of the user's that trusts nothing we touch.
      auto recs = trust_of(h.hooks(), before);
      recs[codex_trust_key("/elsewhere/hooks.json", "stop", 0, 0)] = "sha256:other";
      write_records(h.config(), "\xEF\xBB\xBF# mine\nmodel = \"o3\"\n", recs);

      if (reinstall) {
        install_agent_hook_entries(AgentKind::Codex, h.script());
      } else {
        remove_agent_hooks(AgentKind::Codex);
      }

      const Json after = base::parse_json(base::read_file(h.hooks()));
      auto want = trust_of(h.hooks(), after);
      want[codex_trust_key("/elsewhere/hooks.json", "stop", 0, 0)] = "sha256:other";
      // Every hook's record matches it, nothing is left at a place no hook holds now.
      EXPECT_EQ(records(h.config()), want);
      EXPECT_TRUE(codex_hooks_trusted(h.hooks(), after));
      // The user's text stays in front, behind its byte-order mark.
      EXPECT_TRUE(base::read_file(h.config()).starts_with("\xEF\xBB\xBF# mine\nmodel = \"o3\"\n"));
    }
  }
}

TEST(CodexTrust, AnUntrustedUserHookStaysUntrustedWhenItMoves) {
  CodexHome h;
  const std::string ours = hook_command(h.script());
  const Json before = hooks_file(Json::parse(R"({"hooks":{"Stop":[{"hooks":["ours"]},{"hooks":["x"]}]}})"), ours);
  Json doc = before;
  doc["hooks"]["Stop"][1]["hooks"][0] = user_hook("x");
  base::write_file(h.hooks(), base::to_pretty_json(doc));
  auto recs = trust_of(h.hooks(), doc);
  recs.erase(codex_trust_key(h.hooks(), "stop", 1, 0));
  write_records(h.config(), "", recs);

  install_agent_hook_entries(AgentKind::Codex, h.script());
  const auto now = records(h.config());
  EXPECT_EQ(now.count(codex_trust_key(h.hooks(), "stop", 0, 0)), 0u);
  EXPECT_EQ(now.at(codex_trust_key(h.hooks(), "stop", 1, 0)),
            codex_trusted_hash("stop", Json{{"type", "command"}, {"command", ours}, {"timeout", 10}}));
  // The other three are ours for the other events.
  EXPECT_EQ(now.size(), 4u);
}
