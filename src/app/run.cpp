#include "app/run.hpp"

#include <cstdio>

namespace torvel::app {

int run(int argc, char** argv) {
  std::fputs("torvel: the desktop application is not built yet\n", stderr);
  return 1;
}

}  // namespace torvel::app
