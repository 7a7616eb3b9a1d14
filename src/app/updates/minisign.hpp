#pragma once
// Checks minisign signatures of update packages: Ed25519 over the file ("Ed") or over its
// BLAKE2b-512 digest ("ED"), plus the global signature over the signature and its trusted
// comment. The version a package was signed for is the trusted comment's "version:{v}" field.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::app::updates {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// `text` is the base64 of a public-key file (as the build setting holds it), or the file itself.
// Throws base::Error when it is not one.
MinisignPublicKey parse_minisign_public_key(std::string_view text);

// `text` is a signature file: untrusted comment, signature, trusted comment, global signature.
// Throws base::Error when it is not one.
MinisignSignature parse_minisign_signature(std::string_view text);

// The value of the trusted comment's "version:" field, if it has one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Verifies `file` against `signature` and `key`: key ids, the global signature, then the
// file's signature. Throws base::Error naming what did not match.
void verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& signature,
                          const MinisignPublicKey& key);
// The same over bytes in memory.
void verify_minisign_bytes(std::string_view bytes, const MinisignSignature& signature, const MinisignPublicKey& key);

}  // namespace torvel::app::updates
