#pragma once
// The steps an import shares, whether the console runs it or the set-up run does: listing the
// connected agents' sessions, grouping them, importing one session, and tracking the passes of
// the upload worker that delivers what was queued.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/import/import_groups.hpp"
#include "coding_agents/import/session_import.hpp"
#include "coding_agents/upload/sync_worker.hpp"

namespace torvel::coding_agents {

// One past session found for import.
struct ListedSession {
  AgentKind kind = AgentKind::Claude;
  std::string key;
  base::Timestamp modified;
  // Reads and queues the session; returns what reached the queue, or throws. Called at most
  // once, on the thread that listed it; reset once the session was processed.
  std::function<SessionImport()> import;
  // Set when the reading may run on another thread (a Claude Code transcript): reads the
  // session and returns its capture, `import` in three steps (read, capture, commit). The
  // import reads the next session this way while the one before it is captured, and commits a
  // capture while the next one is captured.
  std::function<SessionCapture()> read_ahead;
};

// Lists one agent's past sessions, or throws.
using SessionLister = std::function<std::vector<ListedSession>(AgentKind)>;

// The kinds, in table order, that have an entry in `config.json`.
std::vector<AgentKind> connected_agent_kinds(const IntegrationState& state);

struct PooledSessions {
  std::vector<AgentImportTally> tallies;  // one per kind listed, in the order given
  std::vector<ListedSession> sessions;    // every kind's sessions, in that order
};

// Lists each kind on this thread; a failed listing becomes the tally's error (done, nothing
// found), an empty one a tally done at once.
PooledSessions list_connected_sessions(const std::vector<AgentKind>& kinds, const SessionLister& lister);

// Groups the pooled sessions by recency into `work.groups` (all waiting); returns the sessions
// of each group, as indexes into `sessions`.
std::vector<std::vector<std::size_t>> make_import_groups(ImportWork& work, const std::vector<ListedSession>& sessions,
                                                         base::Timestamp now, std::int64_t utc_offset_seconds);

// One session of `group`: only counted when `imported.json` holds it unchanged, else imported;
// a failed import is counted failed and never recorded, and the turns it queued before failing
// count as queued. Either way it is processed.
void process_session(ImportWork& work, GroupImport& group, AgentImportTally& tally, ListedSession& session);

// Pass requests sent to an upload worker and the results that came back.
struct PassTracker {
  std::uint64_t unanswered = 0;
  std::optional<PassResult> last;
  std::uint64_t delivered = 0;

  // Counts the request when the worker took it.
  void request(SyncWorker& worker);
  // Asks for a pass when none is under way and the last did not fail, so that turns already
  // queued travel while later sessions are read. A refused pass is retried only by the
  // group's own request.
  void keep_delivering(SyncWorker& worker);
  // Takes every result already there without waiting; returns how many.
  std::size_t take_ready(SyncWorker& worker);
  // Waits for one result until `deadline`. A worker that ended answers nothing more: every
  // request still counted is dropped, so no one waits for it.
  bool take_until(SyncWorker& worker, std::chrono::steady_clock::time_point deadline);

  bool last_failed() const;  // a pass error, or a summary with a last error
  bool last_moved_nothing() const;  // a summary that delivered and rejected nothing

 private:
  void take(PassResult result);
};

// Waits while the worker delivers, as the set-up run does: while passes are pending, one result
// at most every second; then, with the queue not empty, one more pass unless the last failed,
// moved nothing, or no record is due. `on_sending` runs after every wake-up and before each new
// pass; `on_empty` once the queue is found empty. Errors of `save_imported_sessions` pass through.
void wait_for_setup_delivery(ImportWork& work, SyncWorker& worker, PassTracker& passes,
                             const std::function<void()>& on_sending, const std::function<void()>& on_empty);

// Records waiting in the queue, over all agents.
std::uint64_t queued_records(const QueueSummary& summary);

}  // namespace torvel::coding_agents
