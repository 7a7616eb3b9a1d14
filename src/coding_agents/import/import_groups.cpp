/*
 * Records a captured group's sessions once none of the event ids it queued is still in the queue.
 * Until then the sessions stay out of the imported map, so a later run does not take them for
 * imported.
 */
#include "coding_agents/import/import_groups.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace torvel::coding_agents {

AgentImportTally& connected_agent_state(std::vector<AgentImportTally>& tallies, AgentKind kind) {
  for (auto& tally : tallies) {
    if (tally.kind == kind) return tally;
  }
  std::fputs("only connected agents' sessions are imported\n", stderr);
  std::abort();
}

void save_imported_sessions(ImportWork& work) {
  const std::set<std::string> queued = queued_event_ids(work.state_dir);
  bool added = false;
  for (GroupImport& group : work.groups) {
    if (group.state != GroupState::Captured) continue;
    // A group without event ids, such as one whose sessions were all imported before, finds
    // nothing queued and is delivered at the first call.
    const bool still_queued = std::any_of(group.event_ids.begin(), group.event_ids.end(),
                                          [&](const std::string& id) { return queued.contains(id); });
    if (still_queued) continue;
    group.state = GroupState::Delivered;
    for (ImportedSessionRecord& record : group.records) {
      work.imported.sessions.insert_or_assign(imported_session_key(record.kind, record.key), record.modified);
      added = true;
    }
    group.records.clear();
  }
  if (added) write_imported_sessions(work.imported);
  work.summary = summarize_queue(work.state_dir, work.scans);
}

}  // namespace torvel::coding_agents
