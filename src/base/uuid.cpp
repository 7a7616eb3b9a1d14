/*
 * Builds a UUID from text, from random bytes or from a SHA-1 hash of a name space and a name, and
 * writes it as text. The two generators pass their bytes through stamp, while parse keeps whatever
 * version and variant the text holds.
 */
#include "base/uuid.hpp"

#include <cstring>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"

namespace torvel::base {

namespace {

// Byte 6 keeps its low four bits below the version, and byte 8 gets the top bits 10. With version
// 4, 0xFF becomes 0x4F and 0xBF.
Uuid stamp(Uuid u, int version) {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses a misplaced hyphen as well as a missing one, so exactly 32 characters are left for
      // hex_decode.
      if ((text[i] == '-') != hyphen_place) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  auto raw = hex_decode(digits);
  if (!raw) return std::nullopt;
  Uuid u;
  std::memcpy(u.bytes.data(), raw->data(), 16);
  return u;
}

Uuid Uuid::random_v4() {
  std::string raw = random_bytes(16);
  Uuid u;
  std::memcpy(u.bytes.data(), raw.data(), 16);
  return stamp(u, 4);
}

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(name_space.bytes.data()), 16);
  input.append(name);
  Sha1Digest d = sha1(input);
  Uuid u;
  // The digest has 20 bytes; the last four are dropped.
  std::memcpy(u.bytes.data(), d.data(), 16);
  return stamp(u, 5);
}

// Written in place: ids are formatted by the thousand when a long session is read.
std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
    out[at++] = kDigits[bytes[i] >> 4];
    out[at++] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace torvel::base
