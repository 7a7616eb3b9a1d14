#pragma once
// The text of the error a call throws, with its causes; "(no error)" when it returns.

#include <functional>
#include <string>

#include "base/error.hpp"

namespace torvel::test {

inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.format_chain();
  }
  return "(no error)";
}

}  // namespace torvel::test
