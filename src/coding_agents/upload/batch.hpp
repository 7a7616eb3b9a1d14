#pragma once
// What happens to a batch of queued events once it is sent: reading and checking the server's
// answer, classifying failures, and removing, rewriting or rejecting each record accordingly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "coding_agents/upload/control_plane.hpp"
#include "coding_agents/upload/pace.hpp"
#include "coding_agents/upload/record_remover.hpp"
#include "coding_agents/queue/queue_record.hpp"

namespace torvel::coding_agents {

using Path = std::filesystem::path;

// The result of a pass and of each piece of it.
struct SyncPassSummary {
  std::optional<std::string> last_error;
  std::uint64_t delivered = 0;
  std::uint64_t rejected = 0;
  bool operator==(const SyncPassSummary&) const = default;
};

// Adds the counters; a present `last_error` of the part replaces the total's.
void add_pass_summary(SyncPassSummary& total, const SyncPassSummary& part);

// One collected record: its file and what it holds.
struct DueRecord {
  Path path;
  QueueRecord record;
  std::size_t event_len = 0;  // bytes of the event's compact JSON
  std::string event_json;     // that JSON when the pass kept it; empty: made again when sent
};

enum class EventResultStatus { Accepted, Duplicate, Rejected };

struct CodingAgentEventResult {
  std::string event_id;
  EventResultStatus status = EventResultStatus::Accepted;
  std::optional<std::string> error;
  bool operator==(const CodingAgentEventResult&) const = default;
};

struct CodingAgentEventBatchResponse {
  std::vector<CodingAgentEventResult> results;
};

// Reads a batch answer's body, also inside a {"data": ...} envelope.
CodingAgentEventBatchResponse parse_batch_response(std::string_view body);

enum class FailureKind { Retryable, Unauthorized, Permanent };

struct BatchOutcome {
  enum class Kind { Delivered, TooLarge, Paused, Failed };
  Kind kind = Kind::Failed;
  std::vector<CodingAgentEventResult> results;  // Delivered
  std::string message;                          // TooLarge, Failed
  FailureKind failure = FailureKind::Retryable;  // Failed
  std::chrono::nanoseconds delay{0};            // Paused: 0..3600 s
  bool no_answer = false;                       // the server never answered
};

// The delay a Retry-After value asks for (0..3600 s), or nothing when the value is unusable.
std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value, base::Timestamp now);

// The text of a failing answer: "message" or "error" of a JSON object body, else the trimmed
// body (empty when over 10 MiB or not UTF-8).
std::string answer_error_text(const base::HttpResponse& answer);

// The POST body of a batch: {"events": [...]} pretty-printed with two spaces.
std::string batch_body(std::span<const DueRecord> batch);
// The length of the same object written compactly.
std::size_t compact_batch_len(std::span<const DueRecord> batch);

// Sends the batch and classifies the answer. Throws (ending the pass) only for an answer below
// 400 that is not a readable batch answer.
BatchOutcome send_event_batch(const ControlPlaneClient& client, const std::string& url,
                              std::span<const DueRecord> batch, const base::Clock& clock);
// The same with the body already laid out by `batch_body`.
BatchOutcome send_event_batch(const ControlPlaneClient& client, const std::string& url,
                              std::span<const DueRecord> batch, std::string body, const base::Clock& clock);

// Applies a Delivered outcome: accepted and duplicate records are removed, rejected ones move to
// `rejected/`. The results have been checked to answer the batch one by one, in order. With a
// `remover`, the delivered records are handed to it instead of removed before returning.
SyncPassSummary apply_batch_results(std::span<const DueRecord> batch,
                                    const std::vector<CodingAgentEventResult>& results,
                                    const base::Clock& clock, RecordRemover* remover = nullptr);

// Applies a Failed outcome to every record of the batch.
SyncPassSummary apply_batch_failure(std::span<const DueRecord> batch, FailureKind kind,
                                    const std::string& message, const base::Clock& clock);

// The backoff after the `attempts`-th retryable failure: 60 s doubling, at most 3600 s.
std::chrono::seconds retry_backoff(std::uint32_t attempts);

// Checks the record and replaces the file at `path` with its compact JSON.
void write_queue_record(const Path& path, const QueueRecord& record);
// Stores the record as rejected with `reason`, then moves it to `rejected/`.
void reject_queue_record(const Path& path, const QueueRecord& record, const std::string& reason,
                         base::Timestamp now);
// Moves the file to `<state dir>/rejected/<queue_dir_name(destination)>/<file name>`.
Path quarantine_record(const Path& path, const QueueDestination& destination);

}  // namespace torvel::coding_agents
