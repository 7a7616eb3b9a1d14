#pragma once
// SHA-256 and SHA-1 digests and their lower-case hexadecimal text. One-shot SHA-256 is libsodium's,
// SHA-256 in pieces OpenSSL's (loaded on first use), SHA-1 our own.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace torvel::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::string_view bytes);
Sha1Digest sha1(std::string_view bytes);
// 64 and 40 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

// SHA-256 over data given in pieces (files, downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the computation; the object cannot be updated afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace torvel::base
