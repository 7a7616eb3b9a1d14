/*
 * Builds and prints the cause chain behind Error. The outermost message is at the front, where
 * what() reads it, and the root cause is at the back.
 */
#include "base/error.hpp"

#include <cstring>

namespace torvel::base {

Error::Error(std::string message, std::uint32_t flags) : flags_(flags) {
  chain_.push_back(ErrorLink{std::move(message), 0});
}

Error Error::os(int err) {
  Error e;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  e.chain_.push_back(ErrorLink{std::string(text) + " (os error " + std::to_string(err) + ")", err});
  return e;
}

Error Error::from_errno(std::string message, int err) { return os(err).wrap(std::move(message)); }

Error Error::from_exception(const std::exception& e) {
  // Keeps the chain and flags, which a new Error made from what() would lose.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

Error Error::wrap(std::string message) const& {
  Error copy = *this;
  return std::move(copy).wrap(std::move(message));
}

Error Error::wrap(std::string message) && {
  // Flags stay as they were. Wrapping os(2) in "failed to read x" makes format_chain give "failed
  // to read x: No such file or directory (os error 2)".
  chain_.insert(chain_.begin(), ErrorLink{std::move(message), 0});
  return std::move(*this);
}

std::string Error::format_chain() const {
  std::string out;
  for (const auto& link : chain_) {
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

int Error::os_error() const {
  for (const auto& link : chain_) {
    if (link.os_error != 0) return link.os_error;
  }
  return 0;
}

std::string format_exception(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->format_chain();
  return e.what();
}

}  // namespace torvel::base
