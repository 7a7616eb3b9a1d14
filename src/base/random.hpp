#pragma once
// Random values from the operating system's cryptographic source (through OpenSSL).

#include <cstdint>
#include <string>

namespace torvel::base {

// `n` random bytes. Throws base::Error when the source fails.
std::string random_bytes(std::size_t n);
std::uint64_t random_u64();
// A uniformly random whole number from `lo` to `hi` inclusive (lo <= hi).
std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi);

}  // namespace torvel::base
