#pragma once
// The text a console mode would print for what a call throws.

#include <functional>
#include <string>

#include "base/error.hpp"

namespace torvel::test {

// The error's message and causes joined by ": ", or "no error".
inline std::string error_chain(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::Error& e) {
    return e.format_chain();
  }
  return "no error";
}

}  // namespace torvel::test
