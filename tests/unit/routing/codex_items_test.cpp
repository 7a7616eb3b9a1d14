// Codex's routed items in config.toml: the snapshot form, the edits a connect makes, where they
// land, what they refuse, and the undo's edits of the document.

#include <gtest/gtest.h>

#include "coding_agents/routing/codex_config.hpp"
#include "coding_agents/routing/codex_routing.hpp"
#include "coding_agents/routing/server_calls.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using namespace torvel::coding_agents;
using torvel::test::error_text;

namespace {

// The default includes an MCP address; passing nullopt gives a connect without an MCP server.
CodexRoutingValues values(std::optional<std::string> mcp = "http://127.0.0.1:9/api/mcp/s/tok") {
  return {.server_url = "http://127.0.0.1:9", .executable = "/opt/torvel/torvel", .model = "gpt-5", .mcp_url = mcp};
}

// Builds the expected line from token_command_args itself, so the tests follow the real arguments.
// Two arguments a and b give args = ["a", "b"], with the comma placed before each one but the
// first.
std::string args_line() {
  std::string out = "args = [";
  bool first = true;
  for (const auto& a : token_command_args(AgentKind::Codex)) {
    out += (first ? "" : ", ") + toml_string(a);
    first = false;
  }
  return out + "]";
}

// The exact text routing writes for its provider, in two sections. The base_url is the server_url
// from values() with /v1 added, so the two helpers have to change together.
std::string provider_sections() {
  return "[model_providers.torvel]\n"
         "name = \"Torvel LLM Router (managed by the Torvel desktop app)\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\n"
         "wire_api = \"responses\"\n"
         "supports_websockets = false\n"
         "supports_standalone_web_search = false\n"
         "\n"
         "[model_providers.torvel.auth]\n"
         "command = \"/opt/torvel/torvel\"\n" +
         args_line() +
         "\n"
         "timeout_ms = 10000\n"
         "refresh_interval_ms = 300000\n";
}

// The undo of the document alone, MCP give-backs counted.
std::string undone(TomlDocument doc, const CodexRoutingState& state, Notes& notes, int* gave_back = nullptr) {
  // The document came in by value, so the caller's own is untouched unless it was moved in. The
  // callback stands where the MCP server is given back and here does nothing but count, so tests
  // on the text see only the undo's other edits.
  undo_codex_items(doc, state, notes, [&] {
    if (gave_back) ++*gave_back;
  });
  return doc.text();
}

}  // namespace

TEST(CodexSnapshot, TakenFromTheItemsOwnTextAndReadBack) {
  // The torvel table is split in two by the table of another provider, so a snapshot cannot simply
  // cut out one stretch of text.
  const TomlDocument doc(
      "model = 'o3'  # mine\n"
      "\n"
      "[model_providers.torvel]   # hand written\n"
      "name = \"x\"\n"
      "# the key\n"
      "env_key = 'K'\n"
      "\n"
      "[model_providers.other]\n"
      "name = \"y\"\n"
      "\n"
      "[model_providers.torvel.headers]\n"
      "A = \"b\"\n");
  // The key is renamed to `saved` and the value keeps its own quotes, but the comment after it is
  // not part of the snapshot.
  EXPECT_EQ(codex_top_level_snapshot(doc, "model"), "saved = 'o3'\n");
  EXPECT_EQ(codex_top_level_snapshot(doc, "model_provider"), std::nullopt);
  // Both stretches of the table, in order, with the comment between its keys.
  EXPECT_EQ(codex_provider_snapshot(doc),
            "[saved]   # hand written\nname = \"x\"\n# the key\nenv_key = 'K'\n[saved.headers]\nA = \"b\"\n");
  EXPECT_EQ(codex_mcp_server_snapshot(doc), std::nullopt);
  // Keys that reach into the table from outside its sections.
  EXPECT_EQ(codex_mcp_server_snapshot(TomlDocument("mcp_servers.torvel.url = \"u\"\n[x]\n")),
            "saved.url = \"u\"\n");
  // An array under mcp_servers cannot hold a server by name, so this counts as absent and not as
  // an error.
  EXPECT_EQ(codex_mcp_server_snapshot(TomlDocument("mcp_servers = [1]\n")), std::nullopt);

  EXPECT_EQ(parse_codex_snapshot("saved = 1\n").kind_at({"saved"}), TomlDocument::Kind::kOther);
  // Valid TOML is not enough: a snapshot without the `saved` key is refused, and with a different
  // message than broken syntax.
  EXPECT_EQ(error_text([] { parse_codex_snapshot("other = 1\n"); }), "saved Codex TOML item is missing");
  EXPECT_EQ(error_text([] { parse_codex_snapshot("saved = \n"); }).rfind("invalid saved Codex TOML item: ", 0), 0u);
}

TEST(CodexEdits, MissingConfigGetsTheTopLevelKeysThenTheProviderSections) {
  TomlDocument doc{std::string()};
  CodexRoutingState state;
  // True means the MCP server was installed as well; the refusal cases further down show when it
  // is false.
  EXPECT_TRUE(apply_codex_routing(doc, values(), state));
  EXPECT_EQ(doc.text(), "model_provider = \"torvel\"\nmodel = \"gpt-5\"\n\n[model_providers]\n\n" + provider_sections() +
                            "\n[mcp_servers.torvel]\nurl = \"http://127.0.0.1:9/api/mcp/s/tok\"\n");
  // These flags record that both parent tables were missing, so that the undo can take away the
  // ones routing made and end with an empty text.
  EXPECT_FALSE(state.original_model_providers_present);
  EXPECT_FALSE(state.original_mcp_servers_present);
  EXPECT_FALSE(state.original_provider.present);
  EXPECT_EQ(state.installed_model_provider, "saved = \"torvel\"\n");
  EXPECT_EQ(state.installed_model, "saved = \"gpt-5\"\n");
  EXPECT_EQ(state.installed_mcp_server, "[saved]\nurl = \"http://127.0.0.1:9/api/mcp/s/tok\"\n");
  // The provider's snapshot is routing's own table under `saved`.
  std::string want = provider_sections();
  // Each header is searched with its closing bracket, so the shorter name cannot match the auth
  // section. The result has [saved] and [saved.auth] in their places.
  for (const char* from : {"[model_providers.torvel]", "[model_providers.torvel.auth]"}) {
    const std::string to = std::string(from) == "[model_providers.torvel]" ? "[saved]" : "[saved.auth]";
    want.replace(want.find(from), std::string(from).size(), to);
  }
  EXPECT_EQ(state.installed_provider, want);

  Notes notes;
  int gave_back = 0;
  // The document is moved in and must not be used after this.
  EXPECT_EQ(undone(std::move(doc), state, notes, &gave_back), "");
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(gave_back, 1);
}

TEST(CodexEdits, NewKeysLandAfterTheRootsLastKeyAndExistingOnesInPlace) {
  TomlDocument doc(
      "# top\nmodel = \"o3\" # mine\napproval_policy = \"never\"\n\n[model_providers.torvel]\nname = \"mine\"\n\n"
      "[profiles.x]\nmodel = \"y\"\n");
  CodexRoutingState state;
  apply_codex_routing(doc, values(std::nullopt), state);
  // The existing model changes in place and keeps its comment. The new model_provider goes right
  // after approval_policy, because below the first table header it would belong to that table. The
  // provider table is rewritten where it stood, and the model inside profiles.x is not touched.
  EXPECT_EQ(doc.text(), "# top\nmodel = \"gpt-5\" # mine\napproval_policy = \"never\"\nmodel_provider = \"torvel\"\n\n" +
                            provider_sections() + "\n[profiles.x]\nmodel = \"y\"\n");
  EXPECT_EQ(state.original_model, (SavedItem{true, "saved = \"o3\"\n"}));
  EXPECT_EQ(state.original_provider, (SavedItem{true, "[saved]\nname = \"mine\"\n"}));
  // No MCP address was given, so nothing may be recorded as installed.
  EXPECT_EQ(state.installed_mcp_server, std::nullopt);
}

TEST(CodexEdits, RefusalsLeaveTheDocumentAsItWas) {
  struct Case {
    const char* text;
    const char* error;  // empty: connected without the MCP server
  };
  // An inline table is refused for both settings even though it holds named entries. Other types
  // differ: they are refused for model_providers, which routing cannot do without, but for
  // mcp_servers they only mean connecting without the server.
  const Case cases[] = {
      {"model_providers = { torvel = { name = \"x\" } }\n", "Codex's setting 'model_providers' must be a table"},
      {"model_providers = \"x\"\n", "Codex's setting 'model_providers' must be a table"},
      {"[[model_providers]]\nname = \"x\"\n", "Codex's setting 'model_providers' must be a table"},
      {"mcp_servers = { a = { url = \"u\" } }\n", "Codex's setting 'mcp_servers' must be a table"},
      {"mcp_servers = [\"a\"]\n", ""},
      {"mcp_servers = \"a\"\n", ""},
  };
  for (const auto& c : cases) {
    TomlDocument doc{std::string(c.text)};
    CodexRoutingState state;
    if (*c.error != '\0') {
      EXPECT_EQ(error_text([&] { apply_codex_routing(doc, values(), state); }), c.error) << c.text;
      // The mcp_servers case shows that both settings are checked before the first edit; otherwise
      // the provider would already be in the text.
      EXPECT_EQ(doc.text(), c.text);
    } else {
      EXPECT_FALSE(apply_codex_routing(doc, values(), state)) << c.text;
      EXPECT_EQ(state.installed_mcp_server, std::nullopt);
      // The flag tells that the key existed, whatever its type.
      EXPECT_TRUE(state.original_mcp_servers_present);
    }
  }
}

TEST(CodexUndo, PutsBackWhatStillHoldsRoutingsValuesAndNotesTheRest) {
  // Has its own values for all three provider-related items and an unrelated MCP server, so the
  // undo has to restore the former and leave the latter alone.
  const std::string original =
      "model = \"o3\"\nmodel_provider = \"openai\"\n\n[model_providers.torvel]\nname = \"mine\"\n\n"
      "[mcp_servers.docs]\ncommand = \"d\"\n";
  TomlDocument doc(original);
  CodexRoutingState state;
  apply_codex_routing(doc, values(), state);

  struct Case {
    const char* name;
    // Plays the user's change between connect and undo.
    std::function<void(TomlDocument&)> edit;
    Notes notes;
    std::string want;
  };
  // Each item is judged by itself: with only the model changed, model_provider still goes back to
  // "openai". An item that is missing counts as changed too, so an emptied config gives four
  // notes. An empty want means the exact text is not compared.
  const Case cases[] = {
      {"untouched", [](TomlDocument&) {}, {}, original},
      {"model changed",
       [](TomlDocument& d) { d.set({"model"}, "\"mine\""); },
       {"Codex's setting 'model' changed since it was connected, so it was left as it is."},
       "model = \"mine\"\nmodel_provider = \"openai\"\n\n[model_providers.torvel]\nname = \"mine\"\n\n"
       "[mcp_servers.docs]\ncommand = \"d\"\n"},
      {"provider and MCP server edited",
       [](TomlDocument& d) {
         // One changed key is enough to leave the whole table alone, even though its other keys
         // still hold routing's values.
         d.set({"model_providers", "torvel", "wire_api"}, "\"chat\"");
         d.set({"mcp_servers", "torvel", "url"}, "\"other\"");
       },
       {"Codex's setting 'mcp_servers.torvel' changed since it was connected, so it was left as it is.",
        "Codex's setting 'model_providers.torvel' changed since it was connected, so it was left as it is."},
       ""},
      {"everything gone",
       [](TomlDocument& d) { d = TomlDocument(std::string()); },
       {"Codex's setting 'mcp_servers.torvel' changed since it was connected, so it was left as it is.",
        "Codex's setting 'model_provider' changed since it was connected, so it was left as it is.",
        "Codex's setting 'model' changed since it was connected, so it was left as it is.",
        "Codex's setting 'model_providers.torvel' changed since it was connected, so it was left as it is."},
       ""},
  };
  for (const auto& c : cases) {
    // Parses a fresh copy from the text, so one case's edit does not reach the next and the
    // connected document stays as it was.
    TomlDocument edited{doc.text()};
    c.edit(edited);
    const std::string before_undo = edited.text();
    Notes notes;
    int gave_back = 0;
    const std::string got = undone(std::move(edited), state, notes, &gave_back);
    EXPECT_EQ(notes, c.notes) << c.name;
    // The give-back is called once in every case, even when the server's entry in the config was
    // edited or is gone.
    EXPECT_EQ(gave_back, 1) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
    if (std::string(c.name) == "provider and MCP server edited") {
      // Only the top-level keys went back; both tables stay as the user left them.
      TomlDocument after{got};
      EXPECT_EQ(after.string_at({"model"}), "o3");
      EXPECT_EQ(after.string_at({"model_providers", "torvel", "wire_api"}), "chat");
      EXPECT_EQ(after.string_at({"mcp_servers", "torvel", "url"}), "other");
      // Confirms that the undo did change something, namely the top-level keys, although both
      // tables were left.
      EXPECT_NE(before_undo, got);
    }
  }
}
