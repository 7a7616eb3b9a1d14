/*
 * Parses minisign keys and signatures and verifies data against them with libsodium. Parsing
 * splits the text into lines, decodes the base64 ones and copies fixed byte ranges into the
 * structs. Both verify functions first run check_common, which compares key ids and verifies the
 * signature over the trusted comment, and then check the data's own signature, either on the raw
 * bytes or on their digest. A mismatch throws, so returning normally is the only sign of success.
 */
#include "app/updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/mapped_file.hpp"

namespace torvel::app::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  // Initialised once, on first use; a failed result is remembered, so each later call throws as
  // well.
  static const int ok = sodium_init();
  if (ok < 0) throw base::Error("the signature library could not start");
}

// The lines of a small text file; "\r\n" and "\n" both end a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which has to outlive them. A final line end adds no
  // empty line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string decode(std::string_view b64, std::string_view what) {
  auto bytes = base::base64_decode(b64);
  if (!bytes) throw base::Error(std::string(what) + " is not base64");
  return std::move(*bytes);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints key ids as the little-endian number in upper-case hex.
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // Starting at the last byte puts the most significant one first: bytes 01 02 03 04 05 06 07 08
  // print as 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    s += digits[id[i] >> 4];
    s += digits[id[i] & 15];
  }
  return s;
}

void check_common(const MinisignSignature& sig, const MinisignPublicKey& key) {
  init_sodium();
  if (sig.key_id != key.key_id)
    throw base::Error("the update was signed with key " + key_id_text(sig.key_id) + ", not with the trusted key " +
                      key_id_text(key.key_id));
  // The signed message is the 64 signature bytes followed directly by the comment text without its
  // prefix, which ties the comment to this one signature.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    throw base::Error("the signature's trusted comment does not verify");
}

void check_signature(const unsigned char* message, std::size_t size, const MinisignSignature& sig,
                     const MinisignPublicKey& key) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0)
    throw base::Error("the update's signature does not verify");
}

}  // namespace

MinisignPublicKey parse_minisign_public_key(std::string_view text) {
  std::string file(text);
  // Text without the comment prefix is taken as the base64 of the whole key file. The decoded copy
  // lives in file, because the lines below are views into it.
  if (!text.starts_with(kUntrusted)) file = decode(text, "the public key");
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) throw base::Error("the public key is not a minisign key");
  std::string raw = decode(lines[1], "the public key");
  // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and a 32-byte key, hence the offsets
  // 2 and 10 below.
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) throw base::Error("the public key is not a minisign key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

MinisignSignature parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    throw base::Error("the signature is not a minisign signature");
  std::string raw = decode(lines[1], "the signature");
  // The 74 bytes are a 2-byte tag, an 8-byte key id and a 64-byte signature.
  if (raw.size() != 74) throw base::Error("the signature is not a minisign signature");
  MinisignSignature sig;
  // The tags differ only in the case of the second letter, so the comparison has to stay
  // case-sensitive.
  if (raw.compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw.compare(0, 2, "Ed") != 0) throw base::Error("the signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::string global = decode(lines[3], "the global signature");
  if (global.size() != 64) throw base::Error("the signature is not a minisign signature");
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

// Walks fields separated by spaces or tabs and returns the first that starts with "version:". The
// comment "timestamp:5\tversion:1.2.3" gives "1.2.3"; a bare "version:" gives an empty string, not
// nullopt.
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

void verify_minisign_bytes(std::string_view bytes, const MinisignSignature& sig, const MinisignPublicKey& key) {
  check_common(sig, key);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!sig.prehashed) return check_signature(data, bytes.size(), sig, key);
  // BYTES_MAX is 64, the full BLAKE2b-512 length that a prehashed signature covers; a shorter
  // digest would not verify.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, data, bytes.size(), nullptr, 0);
  check_signature(digest, sizeof digest, sig, key);
}

void verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig,
                          const MinisignPublicKey& key) {
  // Done before the file is mapped, so a signature by another key is refused without reading the
  // package.
  check_common(sig, key);
  base::MappedFile mapped(file);
  const auto* data = reinterpret_cast<const unsigned char*>(mapped.data());
  if (!sig.prehashed) return check_signature(data, mapped.size(), sig, key);
  // Streamed, so that a large package is read once, in order.
  crypto_generichash_state state;
  // The digest length is part of the BLAKE2b computation, so it must equal the size given to the
  // final call; the null key selects unkeyed hashing.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  constexpr std::size_t kStep = 1 << 20;
  // The last step is cut to what remains: 2.5 MiB is hashed as 1, 1 and 0.5 MiB. An empty file
  // skips the loop and gets the digest of no data.
  for (std::size_t off = 0; off < mapped.size(); off += kStep)
    crypto_generichash_update(&state, data + off, std::min(kStep, mapped.size() - off));
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  check_signature(digest, sizeof digest, sig, key);
}

}  // namespace torvel::app::updates
