// Codex's config.toml as routing reads it, and the Codex routing state record.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "coding_agents/routing/codex_config.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using torvel::test::error_text;

namespace {
// Binary mode writes the carriage returns and the invalid byte used below unchanged.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
}  // namespace

TEST(CodexConfig, ReadingKeepsTextAndRefusesWhatItCannotEdit) {
  torvel::test::TempDir dir;
  const fs::path p = dir / "config.toml";
  // A missing file reads as an empty document, not as an error.
  EXPECT_EQ(read_codex_config(p).text(), "");
  // Blank: nothing in it, its text kept so that an undo can give it back as it was.
  write_text(p, " \r\n\t");
  EXPECT_EQ(read_codex_config(p).text(), " \r\n\t");
  EXPECT_TRUE(read_codex_config(p).keys_of({}).empty());
  // Mixes line endings of two bytes, both quote styles, a trailing comment and a blank line,
  // because text() must return every byte as it was written.
  const std::string user = "# mine\r\nmodel = 'o3'  # why\r\n\r\n[profiles.x]\r\nmodel = \"y\"\r\n";
  write_text(p, user);
  EXPECT_EQ(read_codex_config(p).text(), user);
  // The encoding is checked ahead of the syntax, so this is reported as a failed read and not as
  // invalid TOML.
  write_text(p, "model = \xff\n");
  EXPECT_EQ(error_text([&] { read_codex_config(p); }),
            "failed to read " + p.string() + ": stream did not contain valid UTF-8");
  write_text(p, "model = \n");
  // A search from the end limited to position 0 finds only a prefix; the parser's own words after
  // it are left open.
  EXPECT_EQ(error_text([&] { read_codex_config(p); }).rfind(p.string() + " is not valid TOML: ", 0), 0u);
  fs::create_symlink(p, dir / "link.toml");
  EXPECT_EQ(error_text([&] { read_codex_config(dir / "link.toml"); }),
            "refusing to replace symlinked Codex config " + (dir / "link.toml").string());
}

TEST(CodexConfig, StateRoundTripOptionalKeysAndVersion) {
  torvel::test::TempDir dir;
  CodexRoutingState s;
  s.cluster = "work";
  s.cluster_url = "http://127.0.0.1:1";
  s.agent_id = "a";
  s.agent_name = "codex";
  s.config_path = dir / "config.toml";
  // Items are recorded as small TOML texts whose key is `saved`, whatever the item was called in
  // the config.
  s.original_model = {true, "saved = \"o3\"\n"};
  s.installed_model_provider = "saved = \"torvel\"\n";
  s.installed_model = "saved = \"gpt\"\n";
  s.installed_provider = "[saved]\nname = \"x\"\n";
  write_json_refusing_symlink(dir / "codex.json", write_codex_routing_state(s));
  EXPECT_EQ(read_codex_routing_state(dir / "codex.json"), s);
  // An absent installed server is written as an explicit null.
  EXPECT_NE(write_codex_routing_state(s).find("\"installed_mcp_server\": null"), std::string::npos);

  s.installed_mcp_server = "[saved]\nurl = \"u\"\n";
  s.original_mcp_servers_present = true;
  // Dotted keys carry their places; an item without them writes none.
  s.original_mcp_server = {true, "saved.command = \"x\"\n",
                           {{{}, {{"model"}, {"a", "b"}}, "# c\n", "mcp_servers.torvel.command = \"x\"\n"}}};
  write_json_refusing_symlink(dir / "codex.json", write_codex_routing_state(s));
  // Equality covers the places too, so they have to survive the round trip.
  EXPECT_EQ(read_codex_routing_state(dir / "codex.json"), s);
  const std::string text = write_codex_routing_state(s);
  // Equal first and last positions mean the key does not occur twice, so original_model, which has
  // no places, wrote none.
  EXPECT_EQ(text.find("\"places\""), text.rfind("\"places\""));

  // The writer puts out whichever version the state holds; it is the reader that refuses one it
  // does not know.
  s.config_version = 2;
  write_json_refusing_symlink(dir / "codex.json", write_codex_routing_state(s));
  EXPECT_EQ(error_text([&] { read_codex_routing_state(dir / "codex.json"); }),
            "unsupported Codex routing state in " + (dir / "codex.json").string());
}
