#include "coding_agents/upload/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/uuid.hpp"
#include "coding_agents/events/event.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/queue/stale_temps.hpp"
#include "coding_agents/upload/record_reader.hpp"

namespace torvel::coding_agents {

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(250);

struct DestinationLess {
  bool operator()(const QueueDestination& a, const QueueDestination& b) const {
    return std::tie(a.cluster_name, a.cluster_url, a.principal_id.bytes) <
           std::tie(b.cluster_name, b.cluster_url, b.principal_id.bytes);
  }
};

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// False when no member of the text can be `next_attempt_at`: the name is nowhere, not even
// written with escapes. Most records were never deferred and skip the look at their header.
bool may_name_next_attempt(std::string_view text) {
  return text.find("next_attempt_at") != std::string_view::npos || text.find("\\u") != std::string_view::npos;
}

bool is_record_name(const std::string& name) { return Path(name).extension() == ".json"; }

// Component by component, as byte strings.
bool path_less(const Path& a, const Path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const Path& x, const Path& y) { return x.native() < y.native(); });
}

class Pass {
 public:
  Pass(const Path& state_dir, SyncPace& pace, const SyncTime& time)
      : state_dir_(state_dir), queue_dir_(state_dir / "queue"), pace_(pace), time_(time) {}

  SyncPassSummary run(bool force) {
    base::make_directories(queue_dir_);
    base::FileLock lock = base::FileLock::open(queue_dir_ / ".sync.lock");
    if (!lock.try_lock_for(kLockWait)) throw base::Error("timed out locking " + lock.path().string());
    // Captures killed before their commit leave temp files beside the records.
    const base::Timestamp started = time_.clock.now();
    sweep_stale_record_temps(queue_dir_, started);
    sweep_stale_record_temps(state_dir_ / "rejected", started);

    SyncPassSummary total;
    bool sweep_force = force;
    for (;;) {
      ServersFile servers = load_routing_credential();
      std::vector<DueRecord> due = collect(sweep_force);
      if (due.empty()) return total;
      std::stable_sort(due.begin(), due.end(), [](const DueRecord& a, const DueRecord& b) {
        return path_less(a.path, b.path);
      });
      SyncPassSummary sweep = run_sweep(servers, due);
      // The next sweep lists the queue again: what this one delivered must be gone by then.
      remover_.finish();
      add_pass_summary(total, sweep);
      if (sweep.delivered + sweep.rejected == 0) return total;
      sweep_force = false;
    }
  }

 private:
  struct DirCursor {
    Path dir;
    std::vector<std::string> names;
    std::size_t next = 0;
  };

  // Due records, taken in turn from every destination directory so that one long queue does
  // not keep the others waiting.
  std::vector<DueRecord> collect(bool force) {
    std::vector<DueRecord> due;
    base::Timestamp now = time_.clock.now();
    auto entries = base::list_directory_if_exists(queue_dir_);
    if (!entries) return due;
    std::vector<DirCursor> cursors;
    for (const auto& entry : *entries) {
      if (entry.kind != base::EntryKind::kDirectory || unreachable_dirs_.count(entry.name) != 0) continue;
      Path dir = queue_dir_ / entry.name;
      if (read_paused_until(dir, now)) continue;
      DirCursor cursor{dir, {}, 0};
      for (const auto& file : base::list_directory(dir)) {
        if (is_record_name(file.name)) cursor.names.push_back(file.name);
      }
      if (!cursor.names.empty()) cursors.push_back(std::move(cursor));
    }
    bool more = true;
    while (more && due.size() < kSweepLimit) {
      more = false;
      for (DirCursor& c : cursors) {
        if (c.next >= c.names.size()) continue;
        more = true;
        take(c.dir / c.names[c.next++], force, now, due);
        if (due.size() >= kSweepLimit) break;
      }
    }
    return due;
  }

  void take(const Path& path, bool force, base::Timestamp now, std::vector<DueRecord>& due) {
    QueueRecord record;
    std::size_t text_len = 0;
    try {
      std::string text = base::read_file(path);
      text_len = text.size();
      if (!force && may_name_next_attempt(text)) {
        // A record that is not due is only looked at once it is: its header says when. Reading
        // every waiting record whole would make a pass over a long deferred queue ten times slower.
        auto header = parse_record_header(text);
        if (header && header->next_attempt_at && *header->next_attempt_at > now) return;
      }
      record = read_queue_record(text);
      check_queue_destination(record);
    } catch (const std::exception&) {
      quarantine_malformed(path);
      return;
    }
    if (!force && record.next_attempt_at && *record.next_attempt_at > now) return;
    std::string event_json;
    event_json.reserve(text_len);  // the event is most of its record's text
    serialize_event(record.event, event_json);
    const std::size_t len = event_json.size();
    due.push_back(DueRecord{path, std::move(record), len, std::move(event_json)});
  }

  void quarantine_malformed(const Path& path) {
    Path dir_name = path.parent_path().filename();
    if (dir_name.empty()) throw base::Error("invalid queue record has no cluster directory");
    if (path.filename().empty()) throw base::Error("invalid queue record has no filename");
    Path target = state_dir_ / "rejected" / "malformed" / dir_name / path.filename();
    base::make_directories(target.parent_path());
    std::error_code ec;
    std::filesystem::rename(path, target, ec);
    if (ec) throw base::Error::from_errno("failed to quarantine malformed record " + path.string(), ec.value());
  }

  SyncPassSummary run_sweep(const ServersFile& servers, std::vector<DueRecord>& due) {
    SyncPassSummary sweep;
    std::map<QueueDestination, std::vector<DueRecord>, DestinationLess> groups;
    for (DueRecord& d : due) {
      if (d.record.delivery_state == DeliveryState::Rejected) {
        quarantine_record(d.path, d.record.destination);
        ++sweep.rejected;
      } else {
        QueueDestination key = d.record.destination;
        groups[std::move(key)].push_back(std::move(d));
      }
    }
    for (auto& [destination, records] : groups) {
      if (auto refusal = check_server_entry(servers, destination, time_.clock)) {
        defer(records, *refusal);
        sweep.last_error = *refusal;
        continue;
      }
      add_pass_summary(sweep, upload(servers.clusters.at(destination.cluster_name), records));
    }
    return sweep;
  }

  void defer(const std::vector<DueRecord>& records, const std::string& message) {
    for (const DueRecord& d : records) {
      QueueRecord updated = d.record;
      updated.delivery_state = DeliveryState::Deferred;
      updated.last_error = message;
      updated.updated_at = time_.clock.now();
      updated.next_attempt_at.reset();
      write_queue_record(d.path, updated);
    }
  }

  SyncPassSummary upload(const ClusterEntry& entry, const std::vector<DueRecord>& records) {
    SyncPassSummary summary;
    ControlPlaneClient client = control_plane_client(entry, time_.client_timeout);
    const std::string url = client.api_url(kEventBatchRoute);
    std::span<const DueRecord> remaining(records);
    while (!remaining.empty()) {
      const DueRecord& first = remaining.front();
      if (first.event_len > kMaxEventBytes) {
        reject(first, fmt::format("turn is larger than the server accepts ({:.1f} MiB > {:.0f} MiB)",
                                  static_cast<double>(first.event_len) / (1024 * 1024), 8.0));
        ++summary.rejected;
        remaining = remaining.subspan(1);
        continue;
      }
      std::uint64_t n = pace_.batch_size == 0 ? 1 : pace_.batch_size;
      std::size_t count = 1;
      std::size_t bytes = first.event_len;
      while (count < remaining.size() && count < n && bytes + remaining[count].event_len <= kMaxBatchEventBytes) {
        bytes += remaining[count].event_len;
        ++count;
      }
      std::span<const DueRecord> batch = remaining.first(count);

      // The body is laid out while the batch before is still being removed, but it goes out
      // only once that one is off the disk: a pass killed while the server holds this batch
      // leaves none of the earlier ones behind.
      std::string body = batch_body(batch);
      remover_.finish();
      auto started = time_.steady.now();
      BatchOutcome outcome = send_event_batch(client, url, batch, std::move(body), time_.clock);
      auto elapsed = time_.steady.now() - started;
      switch (outcome.kind) {
        case BatchOutcome::Kind::Delivered:
          apply_pacing(pace_, n, elapsed);
          add_pass_summary(summary, apply_batch_results(batch, outcome.results, time_.clock, &remover_));
          break;
        case BatchOutcome::Kind::Failed:
          apply_pacing(pace_, n, elapsed);
          add_pass_summary(summary, apply_batch_failure(batch, outcome.failure, outcome.message, time_.clock));
          if (outcome.no_answer) {
            // The server is out of reach: the rest waits for the next pass.
            unreachable_dirs_.insert(first.path.parent_path().filename().string());
            return summary;
          }
          break;
        case BatchOutcome::Kind::TooLarge:
          if (count >= 2) {
            pace_.batch_size = count / 2;
            pace_.fast_streak = 0;
            continue;
          }
          reject(first, outcome.message);
          ++summary.rejected;
          break;
        case BatchOutcome::Kind::Paused:
          write_atomically(first.path.parent_path() / ".paused_until",
                           base::format_rfc3339_offset(pause_until(time_, outcome.delay)));
          return summary;
      }
      remaining = remaining.subspan(count);
    }
    return summary;
  }

  void reject(const DueRecord& d, const std::string& why) {
    reject_queue_record(d.path, d.record, "permanently rejected: " + why, time_.clock.now());
  }

  Path state_dir_;
  Path queue_dir_;
  SyncPace& pace_;
  const SyncTime& time_;
  std::set<std::string> unreachable_dirs_;
  RecordRemover remover_;
};

}  // namespace

std::optional<std::string> check_server_entry(const ServersFile& servers, const QueueDestination& destination,
                                              const base::Clock& clock) {
  const std::string& name = destination.cluster_name;
  auto it = servers.clusters.find(name);
  if (it == servers.clusters.end()) return fmt::format("bound cluster '{}' is no longer configured", name);
  const ClusterEntry& entry = it->second;
  if (without_trailing_slashes(entry.url) != without_trailing_slashes(destination.cluster_url)) {
    return fmt::format("bound cluster '{}' URL changed from '{}' to '{}'; refusing to reroute", name,
                       destination.cluster_url, entry.url);
  }
  if (!entry.token || entry.token->empty()) return fmt::format("bound cluster '{}' is not authenticated", name);
  if (token_expired(*entry.token, clock).value_or(false)) {
    return fmt::format("authentication for bound cluster '{}' has expired", name);
  }
  auto subject = token_subject(*entry.token);
  auto principal = subject ? base::Uuid::parse(*subject) : std::nullopt;
  if (!principal) return fmt::format("authentication for bound cluster '{}' has no valid user UUID subject", name);
  if (*principal != destination.principal_id) {
    return fmt::format(
        "authenticated account for bound cluster '{}' changed; refusing to upload another user's events", name);
  }
  return std::nullopt;
}

SyncPassSummary run_sync_pass(const Path& state_dir, SyncPace& pace, bool force, const SyncTime& time) {
  return Pass(state_dir, pace, time).run(force);
}

SyncPassSummary run_sync_pass(const Path& state_dir, SyncPace& pace, bool force) {
  const SyncTime time;
  return run_sync_pass(state_dir, pace, force, time);
}

}  // namespace torvel::coding_agents
