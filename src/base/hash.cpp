#include "base/hash.hpp"

#include <openssl/evp.h>
#include <sodium/crypto_hash_sha256.h>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace torvel::base {

namespace {

// One digest context per thread, set up again for each digest: making and freeing a context
// for every digest costs more than hashing a short text (ids hashed by the thousand).
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = context.ctx;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
    throw Error("digest computation failed");
  }
  return out;
}

// The algorithm fetched once for the whole process: the implicit fetch of EVP_sha1() on every
// digest costs more than hashing a short text.
const EVP_MD* fetched(const char* name, const EVP_MD* (*implicit)()) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : implicit();
}

}  // namespace

// libsodium's: the first OpenSSL digest of a process loads OpenSSL's configuration and providers,
// which costs a hook that hashes one id more than the rest of its work.
Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}
Sha1Digest sha1(std::string_view bytes) {
  static const EVP_MD* const md = fetched("SHA1", EVP_sha1);
  return digest<20>(md, bytes);
}
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }
std::string sha1_hex(std::string_view bytes) { return hex_encode(sha1(bytes)); }

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw Error("digest computation failed");
  }
}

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
