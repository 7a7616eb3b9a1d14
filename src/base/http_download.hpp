#pragma once
// HTTPS fetches of public files (the update feed and packages): https only, redirects followed
// up to a limit and only to https, no credential ever sent, TLS peers verified.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace torvel::base {

struct FetchOptions {
  // The whole exchange; zero: no overall limit (a download uses `stall_limit`).
  std::chrono::nanoseconds timeout{0};
  // Give up after this long without a byte (also the connection's limit).
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(30);
  std::uint64_t max_bytes = 1 << 20;
  long max_redirects = 5;
  const std::atomic<bool>* cancel = nullptr;  // set: the transfer stops
  std::optional<std::string> ca_file;         // in place of the system's certificate authorities
};

// The body of a 2xx answer. Throws Error (flagged kTransport, kTimeout, kTooLarge where they
// apply) for no answer, another status, a body over the limit, a stall or a cancel.
std::string fetch_https(const std::string& url, const FetchOptions& options);

// The same, with the body written to the open file `fd`; returns the number of bytes.
std::uint64_t download_https(const std::string& url, int fd, const FetchOptions& options);

}  // namespace torvel::base
