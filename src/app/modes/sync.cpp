#include "app/modes/modes.hpp"

namespace torvel::app::modes {

int sync_mode() { return fail(base::Error("agents sync is not built yet in this version")); }

}  // namespace torvel::app::modes
