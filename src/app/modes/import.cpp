#include "app/modes/modes.hpp"

namespace torvel::app::modes {

int import_mode() { return fail(base::Error("agents import is not built yet in this version")); }

}  // namespace torvel::app::modes
