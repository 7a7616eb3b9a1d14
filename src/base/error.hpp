#pragma once
// One error type for the whole application: an outermost message with a chain of causes.
// Errors travel as exceptions; callers add context on the way out with `Error::wrap`.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::base {

enum ErrorFlag : std::uint32_t {
  kNoFlags = 0,
  kTransport = 1u << 0,     // no HTTP answer was received (connection, TLS, reset)
  kTimeout = 1u << 1,       // a time limit ran out
  kConnectPhase = 1u << 2,  // failed before the connection was established
  kTooLarge = 1u << 3,      // a size limit was hit
};

struct ErrorLink {
  std::string message;
  int os_error = 0;  // errno value when this link is the operating system's error
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::uint32_t flags = kNoFlags);

  // An error whose only cause is the operating system's error `err` (an errno value).
  static Error from_errno(std::string message, int err);
  // The operating system's error alone, as its own text ("No such file or directory").
  static Error os(int err);
  // An `Error` as it is; any other exception (std::bad_alloc, ...) as its what().
  static Error from_exception(const std::exception& e);

  // Returns a copy of this error with `message` as the new outermost link.
  [[nodiscard]] Error wrap(std::string message) const&;
  [[nodiscard]] Error wrap(std::string message) &&;

  const char* what() const noexcept override { return chain_.front().message.c_str(); }
  const std::string& message() const { return chain_.front().message; }
  const std::vector<ErrorLink>& chain() const { return chain_; }

  // "outer: cause: root", every link joined by ": ".
  std::string format_chain() const;

  // The first errno found in the chain, or 0.
  int os_error() const;

  std::uint32_t flags() const { return flags_; }
  bool has(ErrorFlag f) const { return (flags_ & f) != 0; }
  Error& add_flags(std::uint32_t f) {
    flags_ |= f;
    return *this;
  }

 private:
  Error() = default;
  std::vector<ErrorLink> chain_;
  std::uint32_t flags_ = kNoFlags;
};

// Formats any exception the way console modes print it: an `Error` with its chain,
// anything else with what().
std::string format_exception(const std::exception& e);

}  // namespace torvel::base
