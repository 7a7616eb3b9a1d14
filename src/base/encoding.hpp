#pragma once
// Hexadecimal and base64 (RFC 4648) text of byte strings. Decoders are strict: they take only
// canonical text and answer absent for anything else.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvel::base {

// Lower-case hexadecimal digits, two per byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Upper- or lower-case digits, an even number of them.
std::optional<std::string> hex_decode(std::string_view text);

enum class Base64Alphabet { kStandard, kUrlSafe };  // "+/" or "-_"
enum class Base64Padding { kPadded, kUnpadded };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded);
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded);

// Only characters of the alphabet; padded text must be a multiple of 4 long with "=" only at the
// end, unpadded text has no "=" and no length of 4n+1; the unused low bits of the last character
// must be zero. No white space.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                         Base64Padding padding = Base64Padding::kPadded);

}  // namespace torvel::base
