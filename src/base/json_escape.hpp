#pragma once
// The scan behind the JSON string writer, for code that measures JSON text without writing it.

#include <cstddef>
#include <string_view>

namespace torvel::base {

// Position of the first byte at or after `from` that a JSON string escapes (a control byte, '"'
// or '\\'); `s.size()` when there is none.
std::size_t json_escape_at(std::string_view s, std::size_t from);

}  // namespace torvel::base
