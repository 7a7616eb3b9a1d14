#include "base/random.hpp"

#include <cstring>
#include <limits>

#include <openssl/rand.h>

#include "base/error.hpp"

namespace torvel::base {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw Error("the system's random source failed");
  }
  return out;
}

std::uint64_t random_u64() {
  std::string b = random_bytes(sizeof(std::uint64_t));
  std::uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t span = hi - lo;
  if (span == std::numeric_limits<std::uint64_t>::max()) return random_u64();
  std::uint64_t range = span + 1;
  // Values at or above `limit` would favour the low residues; draw again.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  std::uint64_t v = 0;
  do {
    v = random_u64();
  } while (v >= limit);
  return lo + v % range;
}

}  // namespace torvel::base
