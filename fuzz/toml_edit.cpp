// Any text the TOML parser accepts, with trust records added and taken out again, must come back
// byte for byte; an edit the layout cannot take must leave the text as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "coding_agents/routing/toml_edit.hpp"
#include "toml_input.hpp"

using torvel::coding_agents::TomlDocument;
using torvel::coding_agents::TomlPath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = torvel::fuzz::input_text(data, size);
  std::optional<TomlDocument> doc = torvel::fuzz::parse_toml(text);
  if (!doc) return 0;
  const TomlPath records[] = {{"hooks", "state", "/fuzz/hooks.json:stop:0:0"},
                              {"hooks", "state", "/fuzz/hooks.json:pre_tool_use:3:0"}};
  for (const auto& r : records) {
    if (doc->kind_at(r) != TomlDocument::Kind::kMissing) return 0;
  }
  std::size_t added = 0;
  for (const auto& r : records) {
    TomlPath key = r;
    key.push_back("trusted_hash");
    const std::string before = doc->text();
    try {
      doc->set(key, "\"sha256:00\"");
      ++added;
    } catch (const torvel::base::Error&) {
      if (doc->text() != before) std::abort();
      break;
    }
  }
  for (std::size_t i = added; i-- > 0;) {
    if (!doc->remove(records[i])) std::abort();
  }
  if (doc->text() != text) std::abort();
  return 0;
}
