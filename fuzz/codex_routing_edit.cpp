// Any text the TOML parser accepts, given routing's items as a connect writes them and then
// undone, must come back byte for byte; an edit the layout cannot take must leave the text as it
// was. A table of the user's own at a routed path comes back with the same meaning (its header
// is written in the plain dotted form).
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "coding_agents/routing/codex_config.hpp"
#include "coding_agents/routing/codex_routing.hpp"
#include "toml_input.hpp"

using torvel::coding_agents::CodexRoutingState;
using torvel::coding_agents::Notes;
using torvel::coding_agents::TomlDocument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = torvel::fuzz::input_text(data, size);
  std::optional<TomlDocument> doc = torvel::fuzz::parse_toml(text);
  if (!doc) return 0;
  const bool own_tables = doc->kind_at({"model_providers", "torvel"}) != TomlDocument::Kind::kMissing ||
                          doc->kind_at({"mcp_servers", "torvel"}) != TomlDocument::Kind::kMissing;
  CodexRoutingState state;
  state.original_config_present = true;
  try {
    apply_codex_routing(*doc,
                        {.server_url = "http://127.0.0.1:1",
                         .executable = "/opt/torvel/torvel",
                         .model = "gpt-5",
                         .mcp_url = "http://127.0.0.1:1/api/mcp/s/t"},
                        state);
  } catch (const torvel::base::Error&) {
    // Refused: the caller drops the document; nothing of it is written.
    return 0;
  }
  Notes notes;
  undo_codex_items(*doc, state, notes, [] {});
  if (!notes.empty()) std::abort();
  if (doc->text() == text) return 0;
  if (!own_tables) std::abort();
  if (toml::parse(doc->text()) != toml::parse(text)) std::abort();
  return 0;
}
