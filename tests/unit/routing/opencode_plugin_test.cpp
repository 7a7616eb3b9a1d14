// OpenCode's router plugin: its marker, the guard that leaves other files alone, the constants
// it is filled with, and its state record.

#include <gtest/gtest.h>

#include <string>

#include "coding_agents/routing/opencode_plugin.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using namespace torvel::coding_agents;

namespace {

using torvel::test::error_text;

// Held as a std::string so that the cases can build file texts with +.
const std::string kMarker(kRouterPluginMarker);
// Starts with a newline, so whatever a case puts between the marker and this constant is the rest
// of the first line.
const std::string kExport = "\nexport const TorvelLlmRouter = async () => {}\n";

}  // namespace

TEST(RouterPlugin, MarkerVersions) {
  // The number must fit 32 bits: 4294967295 is accepted, while 4294967296, one more, gives
  // nullopt. Trailing blanks and a carriage return after the number are tolerated. A good marker
  // is not enough by itself: the text that goes on with "const x = 1" instead of the export is
  // refused, and so is one with a newline ahead of the marker.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {kMarker + " 1" + kExport, 1},
      {kMarker + " 1   \r" + kExport, 1},
      {kMarker + "+1" + kExport, 1},
      {kMarker + " 4294967295" + kExport, 4294967295u},
      {kMarker + " 4294967296" + kExport, std::nullopt},
      {kMarker + " -1" + kExport, std::nullopt},
      {kMarker + " 1.0" + kExport, std::nullopt},
      {kMarker + "  " + kExport, std::nullopt},
      {kMarker + " 1\nconst x = 1\n", std::nullopt},
      {"// Managed by torvel" + kExport, std::nullopt},
      {"\n" + kMarker + " 1" + kExport, std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(is_router_plugin(text), version) << text;
}

TEST(RouterPlugin, GuardRefusesEveryOtherFile) {
  // The guard judges the text it is handed; the path is what its messages quote.
  const std::filesystem::path p = "/cfg/plugins/torvel-llm-router.js";
  EXPECT_EQ(error_text([&] { check_router_plugin_replaceable(p, kMarker + " 1" + kExport); }), "(no error)");
  EXPECT_EQ(error_text([&] { check_router_plugin_replaceable(p, kMarker + " 2" + kExport); }),
            "refusing to replace or remove OpenCode router plugin version 2 at " + p.string());
  EXPECT_EQ(error_text([&] { check_router_plugin_replaceable(p, "export default {}\n"); }),
            "refusing to replace or remove the OpenCode plugin " + p.string() + ": Torvel didn't write it");
  // The byte 0xff never occurs in UTF-8. The search starts and ends at position 0, so it returns 0
  // only if the message begins with this prefix; the detail after the colon is left open.
  EXPECT_EQ(error_text([&] { check_router_plugin_replaceable(p, kMarker + " 1\xff" + kExport); })
                .rfind(p.string() + " is not a text plugin: ", 0),
            0u);
}

TEST(RouterPlugin, TextCarriesTheCommandServerAndOptionalGateway) {
  // The quote in the folder name shows that the command is escaped: it must come out as \" inside
  // the array below.
  torvel::test::ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", std::string("/st\"ate"));
  // The two trailing slashes must go before /v1 is added, or the base URL would read 8080///v1.
  const std::string plain = router_plugin_text("/opt/torvel/torvel-desktop", "http://127.0.0.1:8080//", std::nullopt);
  EXPECT_EQ(is_router_plugin(plain), 1u);
  // The cut falls just before the newline in front of "export", yet the expected text still ends
  // in a newline, so a blank line separates the constants from the export.
  EXPECT_EQ(plain.substr(0, plain.find("\nexport")),
            kMarker + " 1\n"
            "// Written by the Torvel desktop app: disconnect OpenCode on its Coding harnesses page.\n"
            R"(const COMMAND = ["/opt/torvel/torvel-desktop","agents","token","--agent","opencode","--state-dir","/st\"ate"])" "\n"
            R"(const BASE_URL = "http://127.0.0.1:8080/v1")" "\n"
            "const REFRESH_SKEW_MS = 60_000\n");
  EXPECT_EQ(plain.find("MCP"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("\n}\n"));

  McpAccess mcp{"m-tok", "http://127.0.0.1:8080/api/mcp", "http://127.0.0.1:8080/api/mcp/s/m-tok"};
  const std::string with_mcp = router_plugin_text("/opt/torvel/torvel-desktop", "http://127.0.0.1:8080", mcp);
  // The plugin gets the plain gateway URL and the token as separate constants, not the third
  // field, whose path contains the token.
  EXPECT_NE(with_mcp.find("const MCP_URL = \"http://127.0.0.1:8080/api/mcp\"\nconst MCP_TOKEN = \"m-tok\"\n"),
            std::string::npos);
  EXPECT_NE(with_mcp.find("config.mcp[\"torvel\"]"), std::string::npos);
}

TEST(RouterPlugin, StateRoundTripAndDefaults) {
  torvel::test::TempDir dir;
  OpenCodeRoutingState s;
  s.cluster = "work";
  s.cluster_url = "http://127.0.0.1:1";
  s.agent_id = "a";
  s.agent_name = "opencode";
  s.plugin_path = "/cfg/plugins/torvel-llm-router.js";
  s.mcp_installed = true;
  write_json_refusing_symlink(dir / "opencode.json", write_opencode_routing_state(s));
  EXPECT_EQ(read_opencode_routing_state(dir / "opencode.json"), s);

  std::string text = write_opencode_routing_state(s);
  // The comma before the key is cut along with it, so the text stays valid JSON. If the writer's
  // layout changed, find would return npos and replace would throw.
  text.replace(text.find(",\n  \"mcp_installed\": true"), std::string(",\n  \"mcp_installed\": true").size(), "");
  write_json_refusing_symlink(dir / "old.json", text);
  // The state was written with true, so false here can only come from the default for an absent
  // key.
  EXPECT_FALSE(read_opencode_routing_state(dir / "old.json")->mcp_installed);
  EXPECT_FALSE(read_opencode_routing_state(dir / "none.json"));
}
