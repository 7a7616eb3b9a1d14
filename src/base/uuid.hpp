#pragma once
// RFC 4122 UUIDs: random (version 4) and name-based with SHA-1 (version 5).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated (8-4-4-4-12), 32 plain digits, in braces, or after "urn:uuid:"; either letter case.
  static std::optional<Uuid> parse(std::string_view text);
  static Uuid random_v4();
  // SHA-1 over the namespace's 16 bytes and the name, version 5, RFC 4122 variant.
  static Uuid v5(const Uuid& name_space, std::string_view name);

  int version() const { return bytes[6] >> 4; }
  // 36 characters, lower-case, hyphenated.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// The RFC 4122 name space for ISO OIDs, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
inline constexpr Uuid kUuidNamespaceOid{
    {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

}  // namespace torvel::base
