#pragma once
// The durable outbound queue: one compact JSON file per event under
// `queue/{dir}/{event_id}.json`, one directory per server and account, plus the read-only scans
// that count what waits and what was rejected.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "coding_agents/queue/queue_record.hpp"

namespace torvel::coding_agents {

using Path = std::filesystem::path;

// 24 lower-case hex digits of SHA-256("{name}\0{url without trailing /}\0{principal}").
std::string queue_dir_name(const QueueDestination& destination);

void serialize_queue_record(const QueueRecord& record, std::string& out);
std::string serialize_queue_record(const QueueRecord& record);

// Reads a whole queue file's text (strict: duplicate keys, missing fields, wrong types and
// trailing text are errors; the event is read by its own reader).
QueueRecord parse_queue_record(std::string_view text);
QueueDestination deserialize_queue_destination(const base::Json& value);
DeliveryState deserialize_delivery_state(const base::Json& value);

// Throws "queue destination cluster name and URL must not be empty", or the validation message.
void check_queue_destination(const QueueRecord& record);

// Checks and writes `queue/{dir}/{event_id}.json` under `state_dir`; returns the path.
Path enqueue_event(const Path& state_dir, const QueueRecord& record);
// The same, written into `batch` (made with `queue_record_writer`): durable at its commit.
Path enqueue_event(const Path& state_dir, const QueueRecord& record, base::AtomicBatch& batch);
// The same for a record whose event already passed `validate_event`: only the destination is
// checked again.
Path enqueue_valid_event(const Path& state_dir, const QueueRecord& record, base::AtomicBatch& batch);

// `enqueue_valid_event` for records written on several threads: `open_queue_batch` runs on the
// batch's thread before any record for `destination` is written (it checks the destination and
// makes and opens their folder, which it returns); `write_valid_event` may then run on any
// thread, and the batch adopts what it returns, in order.
Path open_queue_batch(const Path& state_dir, const QueueDestination& destination, base::AtomicBatch& batch);
base::AtomicBatch::Written write_valid_event(const Path& folder, const QueueRecord& record,
                                             const base::AtomicBatch& batch);

// `rejected/{dir}/{event_id}.json` under `state_dir`.
Path rejected_record_path(const Path& state_dir, const QueueDestination& destination, std::string_view event_id);

// The writer behind `write_atomically`, for batches of records.
base::AtomicWriter& queue_record_writer();

// The queue's atomic writer: creates the parent, then temp file + fsync + rename + directory
// fsync. Errors: "queue record has no parent", "failed to create {}",
// "failed to atomically write {}".
void write_atomically(const Path& target, std::string_view bytes);

// `*.json` files one level below `dir`, skipping `malformed` and links; a missing directory
// gives an empty list.
std::vector<Path> list_record_files(const Path& dir);

// Partial view of a record: only what the scans need.
struct RecordHeader {
  std::string agent_id;  // event.source.agent_id
  std::optional<std::string> last_error;
  std::optional<base::Timestamp> next_attempt_at;
};

// Parses the header fields of one record text; nothing when the text is not a record.
std::optional<RecordHeader> parse_record_header(std::string_view text);

// Records under `dir` whose header parses; unreadable files are left out.
std::vector<std::pair<Path, RecordHeader>> read_record_headers(const Path& dir);

// The headers of one folder's records as a scan last read them, by file: a scan repeated while a
// queue drains opens only the records it has not met. The queue's writers replace a record by a
// rename (a new file), so a file whose identity, size and times are those seen before holds the
// text read before. Only the files of the latest scan are kept.
class RecordHeaderCache {
 public:
  // `read_record_headers(dir)` through the cache.
  std::vector<std::pair<Path, RecordHeader>> read(const Path& dir);

 private:
  struct Identity {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    std::optional<RecordHeader> header;  // none: not a record
  };
  std::unordered_map<std::string, Entry> entries_;
};

// Stems of the record files under `queue/`; no file is opened.
std::set<std::string> queued_event_ids(const Path& state_dir);

// The pause of a queue directory when `.paused_until` holds a time after `now`.
std::optional<base::Timestamp> read_paused_until(const Path& queue_dir, base::Timestamp now);

struct AgentQueueCounts {
  std::uint64_t queued = 0;
  std::uint64_t rejected = 0;
  // At most 5, most frequent first, ties by reason in byte order.
  std::vector<std::pair<std::string, std::uint64_t>> rejected_reasons;
  bool operator==(const AgentQueueCounts&) const = default;
};

struct QueueSummary {
  std::map<std::string, AgentQueueCounts> agents;
  std::uint64_t due = 0;
  std::optional<base::Timestamp> next_attempt_at;
  bool operator==(const QueueSummary&) const = default;
};

QueueSummary summarize_queue(const Path& state_dir, const base::Clock& clock = base::system_clock());

// For a summary taken again and again by one process (an import after each pass): the same
// summary, reading only the records changed since the last one.
struct QueueScanCache {
  RecordHeaderCache queue;
  RecordHeaderCache rejected;
};
QueueSummary summarize_queue(const Path& state_dir, QueueScanCache& cache,
                             const base::Clock& clock = base::system_clock());

}  // namespace torvel::coding_agents
