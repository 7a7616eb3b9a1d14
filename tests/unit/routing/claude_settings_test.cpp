// Claude Code's settings as routing reads and changes them, its state record, and the removal
// of its MCP registration through a stand-in `claude`.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "coding_agents/routing/claude_settings.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using torvel::base::Json;

namespace {

using torvel::test::error_text;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read at once.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Writes an executable shell script named claude and returns its path. A later call with the same
// folder overwrites the earlier script. The body comes last, so its exit status becomes the
// script's own.
fs::path stand_in_claude(const fs::path& dir, const std::string& body) {
  const fs::path p = dir / "claude";
  write(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace

TEST(ClaudeSettings, ReadingRefusesWhatItCannotRewrite) {
  torvel::test::TempDir dir;
  const fs::path p = dir / "settings.json";
  // A missing file and a blank one both read as an empty object, so there is something to add
  // settings to.
  EXPECT_EQ(read_claude_settings(p), Json::object());
  write(p, " \n\t");
  EXPECT_EQ(read_claude_settings(p), Json::object());
  write(p, "[1]");
  EXPECT_EQ(error_text([&] { read_claude_settings(p); }), p.string() + " must contain a JSON object");
  write(p, "{\n  // note\n}");
  // JSON with comments is refused, and the message points to the line of the comment.
  EXPECT_NE(error_text([&] { read_claude_settings(p); }).find("line 2 column"), std::string::npos);
  // The target does not exist, so the refusal rests on the link itself and not on what it leads
  // to.
  fs::create_symlink(dir / "elsewhere.json", dir / "link.json");
  EXPECT_EQ(error_text([&] { read_claude_settings(dir / "link.json"); }),
            "refusing to replace symlinked settings file " + (dir / "link.json").string());
}

TEST(ClaudeSettings, RoutingSavesWhatItReplaces) {
  // The helper is a number on purpose: a value of the wrong type is still saved exactly as found.
  // The URL loses both trailing slashes, and FOO stays beside the new entry.
  Json settings = {{"apiKeyHelper", 7}, {"env", {{"FOO", "1"}}}};
  ClaudeSaved saved = apply_claude_routing(settings, "'/app' 'agents'", "http://127.0.0.1:9//");
  EXPECT_TRUE(saved.env_present);
  EXPECT_EQ(saved.helper, (SavedValue{true, 7}));
  EXPECT_FALSE(saved.base_url.present);
  EXPECT_EQ(settings, (Json{{"apiKeyHelper", "'/app' 'agents'"},
                            {"env", {{"FOO", "1"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}}}}));

  Json empty = Json::object();
  saved = apply_claude_routing(empty, "h", "http://s");
  EXPECT_FALSE(saved.env_present);
  EXPECT_FALSE(saved.helper.present);
  EXPECT_EQ(empty, (Json{{"apiKeyHelper", "h"}, {"env", {{"ANTHROPIC_BASE_URL", "http://s"}}}}));

  Json text_env = {{"env", "x"}};
  EXPECT_EQ(error_text([&] { apply_claude_routing(text_env, "h", "http://s"); }),
            "Claude Code's setting 'env' must be a JSON object");
  // The helper must not have been written either, so env has to be checked before the first
  // change.
  EXPECT_EQ(text_env, (Json{{"env", "x"}}));
}

TEST(ClaudeSettings, UrlsMatchIgnoringTrailingSlashesOnly) {
  EXPECT_TRUE(urls_match("http://a:1", "http://a:1///"));
  EXPECT_TRUE(urls_match("http://a:1/", "http://a:1"));
  EXPECT_FALSE(urls_match("http://a:1/x", "http://a:1"));
}

TEST(ClaudeSettings, StateRoundTrip) {
  torvel::test::TempDir dir;
  ClaudeRoutingState s;
  s.cluster = "work";
  s.cluster_url = "http://127.0.0.1:1";
  s.agent_id = "a";
  s.agent_name = "claude-code";
  s.settings_path = dir / "settings.json";
  s.helper_command = "'x'";
  s.original_env_present = true;
  // Present with a null value is not the same as absent, and the record must keep the two apart.
  s.original_helper = {true, nullptr};
  s.mcp_installed = true;
  write_json_refusing_symlink(dir / "claude.json", write_claude_routing_state(s));
  EXPECT_EQ(read_claude_routing_state(dir / "claude.json"), s);
  // A server that was not there leaves its key out of the record altogether.
  EXPECT_EQ(write_claude_routing_state(s).find("original_mcp_server"), std::string::npos);

  // The user's own MCP server, its numbers as written.
  s.original_mcp_server = {true, torvel::base::parse_json(R"({"command":"c","env":{"N":1e30}})",
                                                          torvel::base::JsonNumbers::kKeepText)};
  write_json_refusing_symlink(dir / "claude.json", write_claude_routing_state(s));
  EXPECT_EQ(read_claude_routing_state(dir / "claude.json"), s);
  // A number parsed and printed again would come out as 1e+30, so finding 1e30 shows that the text
  // was kept.
  EXPECT_NE(write_claude_routing_state(s).find("\"N\": 1e30"), std::string::npos);
}

TEST(ClaudeSettings, McpRemoveOutcomes) {
  torvel::test::TempDir dir;
  // The bracket test is the script's exit status, so success means the arguments joined by spaces
  // were exactly these. "(no error)" is what error_text gives when nothing is thrown.
  EXPECT_EQ(error_text([&] { claude_mcp_remove(stand_in_claude(dir.path(), "[ \"$*\" = 'mcp remove --scope user torvel' ]")); }),
            "(no error)");
  // Exit status 1 still counts as success when the output says the server is not there, since
  // nothing is left to remove.
  EXPECT_EQ(error_text([&] { claude_mcp_remove(stand_in_claude(dir.path(), "echo 'No MCP server named torvel' >&2; exit 1")); }),
            "(no error)");
  // The message takes the trimmed error output and leaves out what went to standard output.
  EXPECT_EQ(error_text([&] { claude_mcp_remove(stand_in_claude(dir.path(), "echo out; echo ' broken ' >&2; exit 1")); }),
            "claude mcp remove failed: broken");
  // A program that cannot be started gets a message of its own, apart from one that ran and
  // failed.
  EXPECT_EQ(error_text([&] { claude_mcp_remove(dir / "missing"); }),
            "failed to run `claude mcp remove`: No such file or directory (os error 2)");
}
