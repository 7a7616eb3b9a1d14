#pragma once
// The web engine's helper processes: the web, network and GPU processes it starts beside this
// one, and the sandbox wrappers around them. Private to the shell module.

#include <chrono>

namespace torvel::platform::gtk {

// Kills the helper processes this process started, with everything they started, and waits until
// they have ended, at most `limit`. For an exit after which they must write nothing more: left to
// themselves they outlive the app and store their caches and cookies as they end.
void end_engine_processes(std::chrono::milliseconds limit);

}  // namespace torvel::platform::gtk
