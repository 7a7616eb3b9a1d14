#pragma once
// Delivery of queued turns outside a set-up run: the retry requests the server lists for this
// computer, the requeue of rejected events they ask for, and the upload worker driven until the
// queue settles, with the last progress document brought up to date.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/time.hpp"
#include "coding_agents/import/setup_progress.hpp"
#include "coding_agents/upload/control_plane.hpp"

namespace torvel::coding_agents {

struct RunRetry {
  std::string device_id;
  base::Timestamp retry_requested_at;
};

inline constexpr std::size_t kRunsBodyLimit = 10 * 1024 * 1024;

// The answer of GET /me/coding-agents/sync: an array of requests, or an object whose "runs"
// holds it. Throws the reader's error.
std::vector<RunRetry> parse_runs(std::string_view body);

// The time of the request for `device_id` that is due: the first one listed for it, when
// `retry_handled_at` in `state_dir` holds no time at or after it. Nothing on 404 or when none is
// listed; throws when the server cannot be asked or its answer read.
std::optional<base::Timestamp> due_retry_request(const ControlPlaneClient& client, std::string_view device_id,
                                                 const std::filesystem::path& state_dir);
// Stores a handled request time ("+00:00", fraction only when not zero), in place.
void write_retry_handled_at(const std::filesystem::path& state_dir, base::Timestamp at);

struct RequeueCounts {
  std::uint64_t requeued = 0;
  std::uint64_t still_invalid = 0;
};

// Moves every rejected record whose event is valid after sanitising back into the queue as a new
// record; one still invalid is rewritten in place with "invalid event: {reason}". Unreadable
// records stay where they are.
RequeueCounts requeue_rejected_events(const base::Clock& clock = base::system_clock());

// Checks for a retry request, requeues rejected events when one is due or `force` is set, then
// drives an upload worker until the queue settles. With a snapshot, returns it with the queue's
// counts, done when everything left the queue, and reports it once more (final).
std::optional<SetupProgress> run_import_sync(std::string_view server_url, std::string_view token, bool force,
                                             std::optional<SetupProgress> snapshot, std::FILE* warnings = stderr);

}  // namespace torvel::coding_agents
