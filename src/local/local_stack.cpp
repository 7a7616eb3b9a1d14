#include "local/local_stack.hpp"

#include <cstdio>

namespace torvel::local {

bool start_local_action(LocalStack& stack, LocalAction action) {
  // The Docker actions are not part of this build yet: say so, and leave the status alone.
  std::fputs("[torvel-desktop] local: running the local stack isn't built yet\n", stderr);
  return false;
}

}  // namespace torvel::local
