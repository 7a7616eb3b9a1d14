#pragma once
// The fuzz input as text, and the TOML document of it for the targets that edit documents.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "coding_agents/routing/toml_edit.hpp"

namespace torvel::fuzz {

inline std::string input_text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Nothing when the parser refuses the text: the edits only ever see documents it accepted.
inline std::optional<coding_agents::TomlDocument> parse_toml(const std::string& text) {
  try {
    return coding_agents::TomlDocument(text);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace torvel::fuzz
