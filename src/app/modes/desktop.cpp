#include "app/modes/modes.hpp"

namespace torvel::app::modes {

int desktop_mode(SetupMode setup) {
  if (setup != SetupMode::Desktop) return fail(base::Error("uninstall is not built yet in this version"));
  return fail(base::Error("the desktop window is not built yet in this version"));
}

}  // namespace torvel::app::modes
