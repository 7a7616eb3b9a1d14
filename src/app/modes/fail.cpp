/*
 * Builds the whole line first, so the message reaches standard error in one write.
 */
#include <cstdio>

#include "app/modes/modes.hpp"

namespace torvel::app::modes {

int fail(const std::exception& e) {
  std::string line = "torvel: " + base::format_exception(e) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace torvel::app::modes
