#include <chrono>
#include <thread>

#include "app/modes/modes.hpp"
#include "coding_agents/upload/sync_worker.hpp"

namespace torvel::app::modes {

// Delivers the queued turns: passes until two in a row move nothing. Prints nothing on success,
// not even a destination's last error: the records keep it.
int sync_mode() {
  try {
    coding_agents::SyncPace pace;
    int idle = 0;
    for (;;) {
      coding_agents::SyncPassSummary s = coding_agents::sync_state_dir_queue(pace, false);
      if (s.delivered + s.rejected != 0) {
        idle = 0;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (++idle >= 2) return 0;
    }
  } catch (const std::exception& e) {
    return fail(e);
  }
}

}  // namespace torvel::app::modes
