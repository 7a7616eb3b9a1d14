#pragma once
// The upload pass: under the queue's lock, sweep the due records of every destination and send
// them to their servers in paced batches, until a sweep moves nothing.

#include <filesystem>
#include <optional>
#include <string>

#include "coding_agents/upload/batch.hpp"
#include "coding_agents/upload/pace.hpp"
#include "coding_agents/queue/queue_record.hpp"
#include "coding_agents/capture/server_link.hpp"

namespace torvel::coding_agents {

inline constexpr std::size_t kSweepLimit = 1000;
inline constexpr std::size_t kMaxEventBytes = 8'323'072;  // 8 MiB less 64 KiB
inline constexpr std::size_t kMaxBatchEventBytes = 6 * 1024 * 1024;
inline constexpr const char* kEventBatchRoute = "/telemetry/coding-agent/events/batch";

// Runs one pass over `state_dir`. `force` sends records whose next attempt lies in the future
// in the first sweep. Errors end the pass; records handled before stay handled.
SyncPassSummary run_sync_pass(const Path& state_dir, SyncPace& pace, bool force);
SyncPassSummary run_sync_pass(const Path& state_dir, SyncPace& pace, bool force, const SyncTime& time);

// Why the server entry of `servers` may not receive the destination's events, or nothing.
std::optional<std::string> check_server_entry(const ServersFile& servers, const QueueDestination& destination,
                                              const base::Clock& clock);

}  // namespace torvel::coding_agents
