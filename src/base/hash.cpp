/*
 * Computes SHA-1 and SHA-256 digests, raw or as hex, through three engines: one-shot SHA-256 goes
 * to libsodium, SHA-1 to the local class, and incremental SHA-256 to an OpenSSL context. The local
 * class gathers input in a 64-byte block and folds each full block into its running state. Both
 * incremental hashers take any number of update() calls, then a single finish(), after which the
 * object must not be used again.
 */
#include "base/hash.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <sodium/crypto_hash_sha256.h>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace torvel::base {

namespace {

// `n` must be 1 to 31: at 0 the right shift would be by 32, which is undefined.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 of name-based ids, computed here: OpenSSL's first digest of a process loads its library,
// configuration and providers, which costs a hook that names one event more than the rest of its work.
class Sha1 {
 public:
  void update(std::string_view bytes) {
    length_ += bytes.size();
    for (char c : bytes) {
      block_[used_++] = static_cast<std::uint8_t>(c);
      // A full block is folded in at once, so `used_` is below 64 between calls and finish() has
      // room for its marker byte.
      if (used_ == block_.size()) compress();
    }
  }

  Sha1Digest finish() {
    const std::uint64_t bits = length_ * 8;
    block_[used_++] = 0x80;
    // The length takes bytes 56 to 63. A 55-byte message plus the marker gives 56 and fits; 56
    // bytes give 57, so this block is zero-filled and folded in, and the length goes into another.
    if (used_ > 56) {
      std::fill(block_.begin() + static_cast<std::ptrdiff_t>(used_), block_.end(), 0);
      compress();
    }
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(used_), block_.begin() + 56, 0);
    // Big-endian bit count: 3 input bytes are 24 bits, so byte 63 becomes 24 and the seven before
    // it 0.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress();
    Sha1Digest out{};
    for (std::size_t i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h_[i / 4] >> (24 - 8 * (i % 4)));
    return out;
  }

 private:
  void compress() {
    std::array<std::uint32_t, 80> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = std::uint32_t{block_[4 * i]} << 24 | std::uint32_t{block_[4 * i + 1]} << 16 |
             std::uint32_t{block_[4 * i + 2]} << 8 | std::uint32_t{block_[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (std::size_t i = 0; i < 80; ++i) {
      std::uint32_t f = 0, k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    // Old bytes stay in `block_`, which is why finish() zeroes the gap before the length.
    used_ = 0;
  }

  std::array<std::uint32_t, 5> h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

// libsodium's: the first OpenSSL digest of a process loads OpenSSL's configuration and providers,
// which costs a hook that hashes one id more than the rest of its work.
Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}
Sha1Digest sha1(std::string_view bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }
std::string sha1_hex(std::string_view bytes) { return hex_encode(sha1(bytes)); }

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // On this throw `state_` is already built, so its destructor still frees the context; freeing a
  // null one does nothing.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw Error("digest computation failed");
  }
}

// Defined here, where `State` is complete, because unique_ptr needs that to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) throw Error("digest computation failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) {
    throw Error("digest computation failed");
  }
  return out;
}

}  // namespace torvel::base
