#pragma once
// Past sessions sorted into recency groups ("Last 8 hours", "Last 24 hours", one group per local
// day up to 30 days back, "Older"), for display and for the order of an import.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "coding_agents/events/agent_kind.hpp"

namespace torvel::coding_agents {

// What the grouping needs of one session.
struct RecencyEntry {
  AgentKind kind;
  base::Timestamp modified;
};

struct RecencyGroup {
  std::string label;
  std::vector<std::size_t> sessions;  // indexes into the list given, newest first
};

// Groups in display order. `utc_offset_seconds` is the local offset of the current moment; it
// applies to every session. Sessions that sort equal keep the order given.
std::vector<RecencyGroup> group_sessions_by_recency(const std::vector<RecencyEntry>& sessions, base::Timestamp now,
                                                    std::int64_t utc_offset_seconds);

// The local time zone's UTC offset now, in seconds east of UTC.
std::int64_t local_utc_offset_seconds();

}  // namespace torvel::coding_agents
