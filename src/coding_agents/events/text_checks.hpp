#pragma once
// White-space rules for texts that may come straight from an agent's files: the Unicode trim
// is defined on valid UTF-8 only, and a text holding invalid bytes is never blank (those bytes
// are not white space), so it is left as it is.

#include <string_view>

#include "base/text.hpp"

namespace torvel::coding_agents {

inline bool blank_text(std::string_view s) { return base::is_valid_utf8(s) && base::is_blank(s); }

inline std::string_view trim_text(std::string_view s) { return base::is_valid_utf8(s) ? base::trim(s) : s; }

}  // namespace torvel::coding_agents
