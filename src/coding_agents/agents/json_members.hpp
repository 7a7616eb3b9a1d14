#pragma once
// Reading several members of a parsed object in one pass over it, for rows read by the
// thousand, where a look-up per member would walk the object once per name.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <simdjson.h>

namespace torvel::coding_agents::json_lines {

// The members named in `keys`, in their order; the last of repeated names wins, as `member`
// reads them. Nothing at all for a value that is not an object.
template <std::size_t N>
std::array<std::optional<simdjson::dom::element>, N> members(simdjson::dom::element object,
                                                               const std::array<std::string_view, N>& keys) {
  std::array<std::optional<simdjson::dom::element>, N> found;
  if (object.type() != simdjson::dom::element_type::OBJECT) return found;
  const simdjson::dom::object fields = object.get_object().value_unsafe();
  for (auto field : fields) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        found[i] = field.value;
        break;
      }
    }
  }
  return found;
}

}  // namespace torvel::coding_agents::json_lines
