#pragma once
// The bookkeeping of an import: one entry per recency group and one tally per connected agent,
// and the step that records delivered groups in `imported.json`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/import/imported_sessions.hpp"
#include "coding_agents/queue/queue.hpp"

namespace torvel::coding_agents {

// A processed session waiting to be recorded.
struct ImportedSessionRecord {
  std::string key;
  AgentKind kind;
  base::Timestamp modified;
};

// Groups move only forward: a group is recorded (delivered) once none of its events is queued.
enum class GroupState { Waiting, Importing, Captured, Delivered };

struct GroupImport {
  std::string label;
  std::vector<ImportedSessionRecord> records;
  std::set<std::string> event_ids;
  std::uint64_t sessions = 0;
  std::uint64_t processed = 0;
  std::uint64_t turns = 0;
  GroupState state = GroupState::Waiting;
};

struct AgentImportTally {
  AgentKind kind;
  std::optional<std::string> error;  // why the sessions could not be listed
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  std::uint64_t sessions = 0;  // sessions that queued at least one turn
  std::uint64_t turns = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> first_failure;  // why the first of the failed sessions failed
  bool done = false;
};

// The tally of `kind`; every connected kind has one, anything else is a fault of the caller.
AgentImportTally& connected_agent_state(std::vector<AgentImportTally>& tallies, AgentKind kind);

// What an import run keeps between its steps.
struct ImportWork {
  std::filesystem::path state_dir;
  ImportedSessions imported;
  std::vector<GroupImport> groups;
  QueueSummary summary;
  QueueScanCache scans{};  // the summary is taken again after every pass
};

// Captured groups none of whose events is still queued become delivered and their sessions go
// into `imported.json` (written only when something was added); then the summary is rebuilt.
// Errors: the queue listing, "failed to save {path}", the summary.
void save_imported_sessions(ImportWork& work);

}  // namespace torvel::coding_agents
