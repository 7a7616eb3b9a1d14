// Round trips of the text forms: every RFC 3339 time, base64 text and UUID that is accepted must
// come back equal after writing and reading again, and lossy UTF-8 must always be valid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

using namespace torvel::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = parse_rfc3339_lenient(text)) {
    if (parse_rfc3339(format_rfc3339_z(*t)) != t) __builtin_trap();
    if (parse_rfc3339(format_rfc3339_offset(*t)) != t) __builtin_trap();
  }
  for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    for (auto padding : {Base64Padding::kPadded, Base64Padding::kUnpadded}) {
      if (auto bytes = base64_decode(text, alphabet, padding)) {
        if (base64_encode(*bytes, alphabet, padding) != text) __builtin_trap();
      }
    }
  }
  if (auto u = Uuid::parse(text)) {
    if (Uuid::parse(u->to_string()) != u) __builtin_trap();
  }
  std::string lossy = utf8_lossy(text);
  if (!is_valid_utf8(lossy)) __builtin_trap();
  if (is_valid_utf8(text) != (lossy == text)) __builtin_trap();
  if (is_valid_utf8(text)) {
    std::string_view trimmed = trim(text);
    if (!is_valid_utf8(trimmed) || !is_valid_utf8(cut_to_bytes(text, size / 2))) __builtin_trap();
    if (scalar_count(cut_to_scalars(text, 3)) > 3) __builtin_trap();
  }
  return 0;
}
