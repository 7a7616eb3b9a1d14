/*
 * Stores coding-agent events as one JSON file per record, in a folder per destination below
 * `queue` or `rejected`, and reads them back for delivery and for the status summary. Writing goes
 * through a check, a folder name hashed from the destination and an atomic write, either singly or
 * as part of a batch. Scans avoid the full record parse: simdjson picks out a small header, which
 * RecordHeaderCache can keep between scans while a file's identity is unchanged. The summary
 * combines these headers with each folder's pause file.
 */
#include "coding_agents/queue/queue.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/events/text_checks.hpp"

namespace torvel::coding_agents {
namespace {

constexpr std::size_t kReasonScalars = 200;

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// The extension as the text after the last dot; a leading dot alone does not start one.
bool has_json_extension(std::string_view name) {
  // "a.json" passes; ".json" and "a.json.tmp" do not, so a temporary name with a further suffix is
  // not taken for a record.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

std::string_view file_stem(std::string_view name) {
  // Just the last extension goes: "a.b.json" gives "a.b", and ".json" stays whole.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// ---- header view over simdjson -----------------------------------------------------------------

// Documents nested as deep as the JSON reader's limit are refused, as by every reader of outside
// JSON; simdjson's limit is the deepest level it still reads.
constexpr std::size_t kHeaderMaxDepth = base::kJsonMaxDepth - 1;

// One parser per thread, reused so its buffers are not allocated for each file. A new parse
// invalidates the elements of the one before, so whatever outlives it must be copied out, as
// header_from does with its strings.
simdjson::dom::parser& header_parser() {
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    // Later growth keeps this depth limit; a failed allocation shows up as a parse error.
    if (p.allocate(64 * 1024, kHeaderMaxDepth) != simdjson::SUCCESS) {
      // Left for parse() to allocate; the next call reports the failure as a parse error.
    }
    return p;
  }();
  return parser;
}

// Reads `key` of `object` once; a second occurrence is a duplicate and spoils the record.
bool unique_member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& out) {
  bool found = false;
  for (auto field : object) {
    if (field.key != key) continue;
    if (found) return false;
    found = true;
    // The loop runs on after a match, since a duplicate can come anywhere later in the object.
    out = field.value;
  }
  return found;
}

enum class Member { kMissing, kFound, kBad };

// An explicit null counts as missing, the same as an absent key. A repeated key is bad even if its
// values are null, so the count is tested first.
Member optional_member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& out) {
  int count = 0;
  for (auto field : object) {
    if (field.key == key) {
      ++count;
      out = field.value;
    }
  }
  if (count > 1) return Member::kBad;
  if (count == 0 || out.is_null()) return Member::kMissing;
  return Member::kFound;
}

// Looks at the agent id, the last error and the next attempt time, and leaves the rest unexamined.
// A header is therefore no proof that parse_queue_record accepts the same text. A wrong type or a
// duplicate among the examined members gives nothing for the whole record.
std::optional<RecordHeader> header_from(simdjson::dom::element root) {
  simdjson::dom::object record;
  if (root.get_object().get(record)) return std::nullopt;
  RecordHeader header;

  simdjson::dom::element event_el, source_el, agent_el;
  simdjson::dom::object event, source;
  if (!unique_member(record, "event", event_el) || event_el.get_object().get(event)) return std::nullopt;
  if (!unique_member(event, "source", source_el) || source_el.get_object().get(source)) return std::nullopt;
  std::string_view agent;
  if (!unique_member(source, "agent_id", agent_el) || agent_el.get_string().get(agent)) return std::nullopt;
  header.agent_id = std::string(agent);

  simdjson::dom::element el;
  switch (optional_member(record, "last_error", el)) {
    case Member::kBad:
      return std::nullopt;
    case Member::kFound: {
      std::string_view text;
      if (el.get_string().get(text)) return std::nullopt;
      header.last_error = std::string(text);
      break;
    }
    case Member::kMissing:
      break;
  }
  switch (optional_member(record, "next_attempt_at", el)) {
    case Member::kBad:
      return std::nullopt;
    case Member::kFound: {
      std::string_view text;
      if (el.get_string().get(text)) return std::nullopt;
      header.next_attempt_at = base::parse_rfc3339_lenient(text);
      // An unreadable time spoils the record; ignoring it would make the record look due at once.
      if (!header.next_attempt_at) return std::nullopt;
      break;
    }
    case Member::kMissing:
      break;
  }
  return header;
}

// ---- record writer -----------------------------------------------------------------------------

void write_destination(base::JsonWriter& w, const QueueDestination& d) {
  w.begin_object();
  w.field("cluster_name", d.cluster_name).field("cluster_url", d.cluster_url);
  w.field("principal_id", d.principal_id.to_string());
  w.end_object();
}

}  // namespace

std::string_view delivery_state_text(DeliveryState v) {
  switch (v) {
    case DeliveryState::Pending:
      return "pending";
    case DeliveryState::Deferred:
      return "deferred";
    case DeliveryState::Rejected:
      return "rejected";
  }
  return "pending";
}

QueueDestination deserialize_queue_destination(const base::Json& value) {
  return read_json(base::JsonView(value), std::type_identity<QueueDestination>{});
}

QueueDestination read_json(base::JsonView v, std::type_identity<QueueDestination>) {
  base::ObjectReader r(v, "struct QueueDestination");
  QueueDestination d;
  d.cluster_name = r.req<std::string>("cluster_name");
  d.cluster_url = r.req<std::string>("cluster_url");
  d.principal_id = r.req<base::Uuid>("principal_id");
  r.finish();
  return d;
}

DeliveryState deserialize_delivery_state(const base::Json& value) {
  static constexpr std::pair<std::string_view, DeliveryState> kTable[] = {
      {"pending", DeliveryState::Pending}, {"deferred", DeliveryState::Deferred}, {"rejected", DeliveryState::Rejected}};
  return base::read_variant(base::JsonView(value), kTable);
}

QueueRecord read_json(base::JsonView v, std::type_identity<QueueRecord>) {
  // Also the array of the eight values in key order.
  base::ObjectReader r(v, "struct QueueRecord", {.allow_array = true});
  QueueRecord q;
  q.destination = r.req<QueueDestination>("destination");
  q.delivery_state = r.req("delivery_state", [](base::JsonView f) { return deserialize_delivery_state(f.json()); });
  q.last_error = r.opt<std::string>("last_error");
  q.created_at = r.req<base::Timestamp>("created_at");
  q.updated_at = r.req<base::Timestamp>("updated_at");
  q.attempts = r.or_default<std::uint32_t>("attempts", 0);
  q.next_attempt_at = r.opt<base::Timestamp>("next_attempt_at");
  q.event = r.req<CodingAgentEventV1>("event");
  r.finish();
  return q;
}

QueueRecord parse_queue_record(std::string_view text) { return base::read_json_text<QueueRecord>(text); }

// The folder name is the identity of a destination: changing the inputs, their order or the length
// would leave records already on disk in folders that new writes no longer use. The zero bytes
// keep the fields apart, so "ab" followed by "c" differs from "a" followed by "bc". URLs that
// differ just in trailing slashes share a folder. The 24 hex digits are the first 96 bits of the
// hash.
std::string queue_dir_name(const QueueDestination& d) {
  std::string text = d.cluster_name;
  text += '\0';
  text += trim_trailing_slashes(d.cluster_url);
  text += '\0';
  text += d.principal_id.to_string();
  return base::sha256_hex(text).substr(0, 24);
}

void serialize_queue_record(const QueueRecord& r, std::string& out) {
  base::JsonWriter w(out);
  w.begin_object();
  w.key("destination");
  write_destination(w, r.destination);
  w.field("delivery_state", delivery_state_text(r.delivery_state));
  w.field("last_error", r.last_error);
  w.field("created_at", base::format_rfc3339_z(r.created_at));
  w.field("updated_at", base::format_rfc3339_z(r.updated_at));
  w.field("attempts", r.attempts);
  // Left out when there is no time, which the readers take the same way as null.
  if (r.next_attempt_at) w.field("next_attempt_at", base::format_rfc3339_z(*r.next_attempt_at));
  // The writer gets an empty value for the key, and the event's text then goes straight into the
  // same `out`. Nothing may be written between these two lines.
  w.key("event").raw({});
  serialize_event(r.event, out);  // in place: records carry a whole turn
  w.end_object();
}

std::string serialize_queue_record(const QueueRecord& record) {
  std::string out;
  serialize_queue_record(record, out);
  return out;
}

namespace {

void check_destination_texts(const QueueDestination& destination) {
  if (blank_text(destination.cluster_name) || blank_text(destination.cluster_url)) {
    throw base::Error("queue destination cluster name and URL must not be empty");
  }
}

}  // namespace

// Checks the event as well as the destination, and throws with the validator's own message.
void check_queue_destination(const QueueRecord& record) {
  check_destination_texts(record.destination);
  if (auto message = validate_event(record.event)) throw base::Error(*message);
}

base::AtomicWriter& queue_record_writer() {
  // Built on the first call and shared by later ones; the language makes that first initialization
  // happen once even when threads race.
  static base::AtomicWriter writer([] {
    base::AtomicWriteOptions o;
    o.default_name = "record";
    o.sync_dir = true;
    o.name_steps = false;
    return o;
  }());
  return writer;
}

void write_atomically(const Path& target, std::string_view bytes) {
  if (!base::parent_dir(target)) throw base::Error("queue record has no parent");
  queue_record_writer().write(target, bytes);
}

namespace {

// The same event for the same destination maps to the same path, so queueing it again lands on the
// earlier record's file and adds no second one.
Path queue_record_path(const Path& queue, const QueueRecord& record) {
  return queue / queue_dir_name(record.destination) / (record.event.event_id + ".json");
}

}  // namespace

Path enqueue_event(const Path& state_dir, const QueueRecord& record) {
  // Comes before the directories are made, so a refused record leaves nothing behind.
  check_queue_destination(record);
  const Path queue = state_dir / "queue";
  base::make_directories(queue);
  const Path target = queue_record_path(queue, record);
  write_atomically(target, serialize_queue_record(record));
  return target;
}

Path enqueue_event(const Path& state_dir, const QueueRecord& record, base::AtomicBatch& batch) {
  check_queue_destination(record);
  return enqueue_valid_event(state_dir, record, batch);
}

// Skips the event's validation, which the caller must have done; the destination is still checked
// on opening the folder. The order is fixed: the folder is opened in the batch, the record goes to
// a temporary file, and the batch then adopts it.
Path enqueue_valid_event(const Path& state_dir, const QueueRecord& record, base::AtomicBatch& batch) {
  const Path folder = open_queue_batch(state_dir, record.destination, batch);
  base::AtomicBatch::Written written = write_valid_event(folder, record, batch);
  // Copied before `written` is moved into the batch.
  Path target = written.target;
  batch.adopt(std::move(written));
  return target;
}

Path open_queue_batch(const Path& state_dir, const QueueDestination& destination, base::AtomicBatch& batch) {
  // Checked here too, because a caller can open a folder without having passed a whole record
  // through check_queue_destination.
  check_destination_texts(destination);
  const Path queue = state_dir / "queue";
  batch.make_directories(queue);
  const Path folder = queue / queue_dir_name(destination);
  // open_dir is given a file path inside the folder; no record is written under this name here.
  batch.open_dir(folder / "record.json");
  return folder;
}

// Validates nothing and leaves the batch unchanged: the caller has to pass the returned value to
// the batch's adopt, as enqueue_valid_event does. `folder` is the one open_queue_batch returned.
base::AtomicBatch::Written write_valid_event(const Path& folder, const QueueRecord& record,
                                             const base::AtomicBatch& batch) {
  // One buffer per thread for all the records it writes: growing a fresh text to a whole turn's
  // size took several reallocations a record, on heap arenas the capture's threads share.
  thread_local std::string text;
  text.clear();
  serialize_queue_record(record, text);
  base::AtomicBatch::Written written = batch.write_temp(folder / (record.event.event_id + ".json"), text);
  constexpr std::size_t kKeptBytes = 1u << 20;
  // clear() keeps the capacity, so one huge turn would hold its memory for the thread's lifetime.
  // Beyond 1 MiB (1,048,576 bytes) the buffer is swapped with an empty string, which frees it.
  if (text.capacity() > kKeptBytes) std::string().swap(text);
  return written;
}

// Same folder and file name as in the queue, so a record keeps its relative path when it is
// rejected.
Path rejected_record_path(const Path& state_dir, const QueueDestination& destination, std::string_view event_id) {
  return state_dir / "rejected" / queue_dir_name(destination) / (std::string(event_id) + ".json");
}

// Expects exactly two levels, destination folder then record file. Files directly in `dir` are not
// listed, nor is anything in a folder named "malformed". A missing directory gives an empty list,
// the normal case before the first record.
std::vector<Path> list_record_files(const Path& dir) {
  std::vector<Path> out;
  try {
    if (base::entry_kind_followed(dir) != base::EntryKind::kDirectory) return out;
  } catch (const base::Error&) {
    return out;  // cannot be examined: nothing to list
  }
  for (const auto& entry : base::list_directory(dir)) {
    if (entry.kind != base::EntryKind::kDirectory || entry.name == "malformed") continue;
    const Path sub = dir / entry.name;
    for (const auto& file : base::list_directory(sub)) {
      if (has_json_extension(file.name)) out.push_back(sub / file.name);
    }
  }
  return out;
}

std::optional<RecordHeader> parse_record_header(std::string_view text) {
  simdjson::dom::element root;
  // simdjson reads past the end of its input and needs padding there; for a plain text like this,
  // parse() copies it into a padded buffer of its own.
  if (header_parser().parse(text.data(), text.size()).get(root)) return std::nullopt;
  return header_from(root);
}

namespace {

// False when the file cannot be read (vanished, unreadable); otherwise `header` is its header,
// or nothing when it holds no record.
bool load_record_header(const Path& path, std::optional<RecordHeader>& header) {
  // Loading into a padded string spares the copy that parse() makes for a plain text. The two
  // failures are kept apart for the cache: an unreadable file is tried again on the next scan,
  // while one without a valid header is remembered as such.
  simdjson::padded_string text;
  if (simdjson::padded_string::load(path.string()).get(text)) return false;
  simdjson::dom::element root;
  header = header_parser().parse(text).get(root) ? std::nullopt : header_from(root);
  return true;
}

}  // namespace

std::vector<std::pair<Path, RecordHeader>> read_record_headers(const Path& dir) {
  std::vector<std::pair<Path, RecordHeader>> out;
  for (auto& path : list_record_files(dir)) {
    std::optional<RecordHeader> header;
    if (load_record_header(path, header) && header) out.emplace_back(std::move(path), std::move(*header));
  }
  return out;
}

// Returns what read_record_headers would, but parses just the files that are new or changed since
// the last call. Files without a valid header are cached too, with an empty header, so they are
// not parsed again on each scan. Use one cache per directory: a call for another directory
// discards the entries of the first.
std::vector<std::pair<Path, RecordHeader>> RecordHeaderCache::read(const Path& dir) {
  std::vector<std::pair<Path, RecordHeader>> out;
  std::unordered_map<std::string, Entry> seen;
  for (auto& path : list_record_files(dir)) {
    // Looked at before the text is read: a file replaced in between is read again next time.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // vanished or unreadable
    // Device and inode reveal a file replaced by a rename; size and times reveal one changed in
    // place. Times are joined into nanoseconds: 2 s and 5 ns become 2,000,000,005.
    const Identity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size),
                            std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                            std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
    Entry entry{identity, std::nullopt};
    auto known = entries_.find(path.native());
    if (known != entries_.end() && known->second.identity == identity) {
      entry.header = std::move(known->second.header);
    } else if (!load_record_header(path, entry.header)) {
      continue;
    }
    if (entry.header) out.emplace_back(path, *entry.header);
    seen.insert_or_assign(path.native(), std::move(entry));
  }
  // Replacing the map drops the files that were not seen this time, so the cache doesn't grow with
  // records long delivered.
  entries_ = std::move(seen);
  return out;
}

// Ids come from the file names alone; the records are not opened, so a file with damaged content
// still counts. An id queued for several destinations appears once.
std::set<std::string> queued_event_ids(const Path& state_dir) {
  std::set<std::string> out;
  for (const auto& path : list_record_files(state_dir / "queue")) {
    const std::string name = path.filename().string();
    const std::string_view stem = file_stem(name);
    if (base::is_valid_utf8(stem)) out.emplace(stem);
  }
  return out;
}

std::optional<base::Timestamp> read_paused_until(const Path& queue_dir, base::Timestamp now) {
  std::string text;
  try {
    text = base::read_file(queue_dir / ".paused_until");
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto until = base::parse_rfc3339(base::trim(text));
  // A pause that ends exactly at `now` is already over. A missing or unreadable file, or a text
  // that is no time, also means no pause.
  if (!until || *until <= now) return std::nullopt;
  return until;
}

namespace {

// Both lists are counted by agent. `due` and `next_attempt_at` come from the queued records alone,
// the reasons from the rejected ones.
QueueSummary summarize(const std::vector<std::pair<Path, RecordHeader>>& queued,
                       const std::vector<std::pair<Path, RecordHeader>>& rejected, base::Timestamp now) {
  QueueSummary summary;

  std::map<Path, std::optional<base::Timestamp>> pauses;
  for (const auto& [path, header] : queued) {
    summary.agents[header.agent_id].queued += 1;
    const Path dir = path.parent_path();
    auto it = pauses.find(dir);
    // The pause belongs to the folder, so its file is read once per folder and not once per
    // record.
    if (it == pauses.end()) it = pauses.emplace(dir, read_paused_until(dir, now)).first;
    std::optional<base::Timestamp> effective = it->second;
    // The later of the pause and the record's own time holds. At 12:00, with a pause until 12:10
    // and a retry at 12:05, the record waits until 12:10. The summary then keeps the earliest such
    // time among the waiting records.
    if (header.next_attempt_at && (!effective || *effective < *header.next_attempt_at)) {
      effective = header.next_attempt_at;
    }
    if (!effective || *effective <= now) {
      summary.due += 1;
    } else if (!summary.next_attempt_at || *effective < *summary.next_attempt_at) {
      summary.next_attempt_at = effective;
    }
  }

  std::map<std::string, std::map<std::string, std::uint64_t>> reasons;
  for (const auto& [path, header] : rejected) {
    summary.agents[header.agent_id].rejected += 1;
    const std::string_view reason = header.last_error ? std::string_view(*header.last_error) : "rejected";
    // Cut before counting, so long messages that agree in their first 200 scalars are counted as
    // one reason. A record without an error text counts under "rejected".
    reasons[header.agent_id][std::string(base::cut_to_scalars(reason, kReasonScalars))] += 1;
  }
  for (auto& [agent, counts] : reasons) {
    std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
    // std::map already orders equal counts by reason in byte order; a stable sort keeps it.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Keeps the five most frequent reasons; the agent's `rejected` count still covers the others.
    if (sorted.size() > 5) sorted.resize(5);
    summary.agents[agent].rejected_reasons = std::move(sorted);
  }
  return summary;
}

}  // namespace

QueueSummary summarize_queue(const Path& state_dir, const base::Clock& clock) {
  // Taken once, so pauses and retry times are all judged against the same moment.
  const base::Timestamp now = clock.now();
  return summarize(read_record_headers(state_dir / "queue"), read_record_headers(state_dir / "rejected"), now);
}

QueueSummary summarize_queue(const Path& state_dir, QueueScanCache& cache, const base::Clock& clock) {
  const base::Timestamp now = clock.now();
  // Each directory has its own cache, since a read forgets the files it did not list.
  return summarize(cache.queue.read(state_dir / "queue"), cache.rejected.read(state_dir / "rejected"), now);
}

}  // namespace torvel::coding_agents
