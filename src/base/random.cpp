#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/error.hpp"

namespace torvel::base {

std::string random_bytes(std::size_t n) {
  // The kernel's source: it never blocks once seeded and needs no library loaded.
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error("the system's random source failed");
    }
    filled += static_cast<std::size_t>(got);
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
