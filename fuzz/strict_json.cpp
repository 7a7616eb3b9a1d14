// Feeds arbitrary bytes to the strict document parser: it must never crash, must agree with the
// library's own parser on what a document holds, and compact text must read back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

using namespace torvel::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json ours;
  try {
    ours = parse_json(text);
  } catch (const Error&) {
    return 0;
  }
  Json theirs = Json::parse(text);  // accepted by us implies accepted by the library
  if (ours != theirs) __builtin_trap();
  std::string compact = to_compact_json(ours);
  if (to_compact_json(parse_json(compact)) != compact) __builtin_trap();
  return 0;
}
