#include "coding_agents/upload/sync.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <new>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "coding_agents/events/event.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/queue/stale_temps.hpp"
#include "coding_agents/upload/record_reader.hpp"

namespace torvel::coding_agents {

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(250);
// Records of a sweep are read on up to this many threads, each given this many at least.
constexpr std::size_t kReaders = 4;
constexpr std::size_t kRecordsPerReader = 32;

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

// Why a record could not be read, when it never will be: it is no file of text (a folder, a
// FIFO, a device, a link that loops). Any other failure (too many open files, no memory, an I/O
// error, no permission) is of the moment: the record stays for a later pass.
bool is_lasting_read_fault(const base::Error& e) {
  switch (e.os_error()) {
    case 0:  // not a regular file
    case EISDIR:
    case ELOOP:
    case ENXIO:
    case ENODEV:
      return true;
    default:
      return false;
  }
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
    // The next sweep's records, read while this one is sent.
    std::future<Collected> ahead;
    for (;;) {
      ServersFile servers = load_routing_credential();
      std::vector<DueRecord> due;
      if (ahead.valid()) due = take_ahead(ahead.get());
      // Nothing read ahead: what came in since is looked for once more before the pass ends.
      if (due.empty()) due = take(gather(sweep_force, time_.clock.now(), unreachable_dirs_, {}));
      if (due.empty()) break;
      std::stable_sort(due.begin(), due.end(), [](const DueRecord& a, const DueRecord& b) {
        return path_less(a.path, b.path);
      });
      read_ahead(ahead, due);
      SyncPassSummary sweep = run_sweep(servers, due);
      // Delivered records still being removed are left out of the next sweeps; a removal that
      // failed ends the pass.
      remover_.check();
      add_pass_summary(total, sweep);
      if (sweep.delivered + sweep.rejected == 0) break;
      sweep_force = false;
    }
    // The pass leaves nothing delivered in the queue.
    remover_.finish();
    // A record that could not be read was left where it is: the pass did not do all it had to.
    if (!unread_.empty()) throw unread_.front().error;
    return total;
  }

 private:
  struct DirCursor {
    Path dir;
    base::UniqueFd fd;  // the folder, open for reading its records by name
    std::vector<std::string> names;
    std::size_t next = 0;
  };

  struct Candidate {
    int dir_fd = -1;
    Path path;
  };

  // What reading a record found.
  struct Taken {
    enum class Kind { kDue, kNotDue, kMalformed, kUnread } kind = Kind::kNotDue;
    std::optional<DueRecord> record;
    std::optional<base::Error> error;  // why it could not be read this time
  };

  // A record left where it is: it could not be read this time.
  struct Unread {
    Path path;
    base::Error error;
  };

  // What a look at the queue found: the due records, the records that are no records, and those
  // that could not be read this time.
  struct Collected {
    std::vector<DueRecord> due;
    std::vector<Path> malformed;
    std::vector<Unread> unread;
  };

  // Due records, taken in turn from every destination directory so that one long queue does
  // not keep the others waiting. Leaves out the directories in `unreachable` and the records
  // in `skip`. Only reads: may run beside a sweep.
  Collected gather(bool force, base::Timestamp now, const std::set<std::string>& unreachable,
                   const std::unordered_set<std::string>& skip) {
    Collected out;
    std::vector<DueRecord>& due = out.due;
    auto entries = base::list_directory_if_exists(queue_dir_);
    if (!entries) return out;
    std::vector<DirCursor> cursors;
    for (const auto& entry : *entries) {
      if (entry.kind != base::EntryKind::kDirectory || unreachable.count(entry.name) != 0) continue;
      Path dir = queue_dir_ / entry.name;
      if (read_paused_until(dir, now)) continue;
      DirCursor cursor{dir, base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}, 0};
      for (const auto& file : base::list_directory(dir)) {
        if (!is_record_name(file.name)) continue;
        const Path path = dir / file.name;
        if (!skip.contains(path.native()) && !remover_.handed_over(path)) cursor.names.push_back(file.name);
      }
      if (!cursor.names.empty()) cursors.push_back(std::move(cursor));
    }
    // Rounds of as many records as could still be due, read on several threads; what they
    // found is taken in order, so the records read are those one reader would have read.
    std::vector<Candidate> round;
    for (;;) {
      round.clear();
      const std::size_t wanted = kSweepLimit - due.size();
      bool more = true;
      while (more && round.size() < wanted) {
        more = false;
        for (DirCursor& c : cursors) {
          if (c.next >= c.names.size()) continue;
          more = true;
          round.push_back(Candidate{c.fd.get(), c.dir / c.names[c.next++]});
          if (round.size() >= wanted) break;
        }
      }
      if (round.empty()) return out;
      std::vector<Taken> taken = read_all(round, force, now);
      for (std::size_t i = 0; i < round.size(); ++i) {
        if (taken[i].kind == Taken::Kind::kDue) due.push_back(std::move(*taken[i].record));
        if (taken[i].kind == Taken::Kind::kMalformed) out.malformed.push_back(std::move(round[i].path));
        if (taken[i].kind == Taken::Kind::kUnread) out.unread.push_back({round[i].path, std::move(*taken[i].error)});
      }
      if (due.size() >= kSweepLimit) return out;
    }
  }

  std::vector<DueRecord> take(Collected collected) {
    for (const Path& path : collected.malformed) quarantine_malformed(path);
    // A record read since is no longer left unread.
    if (!unread_.empty()) {
      std::unordered_set<std::string> read;
      for (const Path& path : collected.malformed) read.insert(path.native());
      for (const DueRecord& d : collected.due) read.insert(d.path.native());
      std::erase_if(unread_, [&](const Unread& u) { return read.contains(u.path.native()); });
    }
    for (Unread& u : collected.unread) unread_.push_back(std::move(u));
    return std::move(collected.due);
  }

  // Reads the sweep after `due` on a helper thread, leaving out the records of `due`: what this
  // sweep does to them is for the sweep after to see.
  void read_ahead(std::future<Collected>& ahead, const std::vector<DueRecord>& due) {
    std::unordered_set<std::string> skip;
    skip.reserve(due.size());
    for (const DueRecord& d : due) skip.insert(d.path.native());
    try {
      ahead = std::async(std::launch::async, [this, skip = std::move(skip), now = time_.clock.now(),
                                              unreachable = unreachable_dirs_] {
        return gather(false, now, unreachable, skip);
      });
    } catch (const std::system_error&) {
      // no thread to be had: the next sweep reads in its turn
    }
  }

  // What was read ahead, less the directories the sweep before paused or found out of reach.
  std::vector<DueRecord> take_ahead(Collected collected) {
    const base::Timestamp now = time_.clock.now();
    std::map<Path, bool> open;
    const auto still_open = [&](const Path& record) {
      const Path dir = record.parent_path();
      auto it = open.find(dir);
      if (it == open.end()) {
        const bool reachable = unreachable_dirs_.count(dir.filename().string()) == 0;
        it = open.emplace(dir, reachable && !read_paused_until(dir, now)).first;
      }
      return it->second;
    };
    std::erase_if(collected.due, [&](const DueRecord& d) { return !still_open(d.path); });
    std::erase_if(collected.malformed, [&](const Path& p) { return !still_open(p); });
    return take(std::move(collected));
  }

  static std::vector<Taken> read_all(const std::vector<Candidate>& round, bool force, base::Timestamp now) {
    std::vector<Taken> taken(round.size());
    auto read_part = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) taken[i] = take(round[i], force, now);
    };
    const std::size_t parts = std::clamp<std::size_t>(round.size() / kRecordsPerReader, 1, kReaders);
    std::vector<std::future<void>> helpers;
    for (std::size_t k = 1; k < parts; ++k) {
      try {
        helpers.push_back(std::async(std::launch::async, read_part, round.size() * k / parts,
                                     round.size() * (k + 1) / parts));
      } catch (const std::system_error&) {
        read_part(round.size() * k / parts, round.size() * (k + 1) / parts);  // no thread to be had
      }
    }
    read_part(0, round.size() / parts);
    for (auto& h : helpers) h.get();
    return taken;
  }

  static Taken unread(const Path& path, const std::bad_alloc& e) {
    return Taken{Taken::Kind::kUnread, std::nullopt,
                 base::Error::from_exception(e).wrap(base::file_error_message(base::FileAction::kRead, path))};
  }

  static Taken take(const Candidate& c, bool force, base::Timestamp now) {
    std::string text;
    try {
      std::optional<std::string> read = base::read_regular_file_in(c.dir_fd, c.path);
      if (!read) return {};  // gone since the listing
      text = std::move(*read);
    } catch (const base::Error& e) {
      if (is_lasting_read_fault(e)) return Taken{Taken::Kind::kMalformed, std::nullopt, std::nullopt};
      return Taken{Taken::Kind::kUnread, std::nullopt, e};
    } catch (const std::bad_alloc& e) {
      return unread(c.path, e);
    }
    QueueRecord record;
    const std::size_t text_len = text.size();
    try {
      if (!force && may_name_next_attempt(text)) {
        // A record that is not due is only looked at once it is: its header says when. Reading
        // every waiting record whole would make a pass over a long deferred queue ten times slower.
        auto header = parse_record_header(text);
        if (header && header->next_attempt_at && *header->next_attempt_at > now) return {};
      }
      record = read_queue_record(text);
      check_queue_destination(record);
    } catch (const std::bad_alloc& e) {
      return unread(c.path, e);  // no memory now says nothing about its text
    } catch (const std::exception&) {
      return Taken{Taken::Kind::kMalformed, std::nullopt, std::nullopt};
    }
    if (!force && record.next_attempt_at && *record.next_attempt_at > now) return {};
    // Only measured here: a sweep read ahead waits beside the one being sent, and keeping both
    // texts of every record would double what they hold. The batch lays the text out again.
    thread_local std::string event_json;
    event_json.clear();
    event_json.reserve(text_len);  // the event is most of its record's text
    serialize_event(record.event, event_json);
    const std::size_t len = event_json.size();
    constexpr std::size_t kKeptBytes = 1u << 20;
    if (event_json.capacity() > kKeptBytes) std::string().swap(event_json);
    return Taken{Taken::Kind::kDue, DueRecord{c.path, std::move(record), len, {}}, std::nullopt};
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

  // A batch laid out before it is sent: the records it starts with, how many, for which pace.
  struct LaidOut {
    const DueRecord* first = nullptr;
    std::uint64_t pace = 0;
    std::size_t count = 0;
    std::string body;
  };

  static LaidOut lay_out(std::span<const DueRecord> remaining, std::uint64_t n) {
    LaidOut out{&remaining.front(), n, 1, {}};
    std::size_t bytes = remaining.front().event_len;
    while (out.count < remaining.size() && out.count < n &&
           bytes + remaining[out.count].event_len <= kMaxBatchEventBytes) {
      bytes += remaining[out.count].event_len;
      ++out.count;
    }
    out.body = batch_body(remaining.first(out.count));
    return out;
  }

  SyncPassSummary upload(const ClusterEntry& entry, std::vector<DueRecord>& records) {
    SyncPassSummary summary;
    ControlPlaneClient client = control_plane_client(entry, time_.client_timeout);
    const std::string url = client.api_url(kEventBatchRoute);
    std::span<DueRecord> remaining(records);
    std::optional<LaidOut> next;  // the batch after the one in flight, laid out meanwhile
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
      // Laid out for another pace (the answer before changed it) or other records: again.
      LaidOut current = next && next->first == &first && next->pace == n ? std::move(*next) : lay_out(remaining, n);
      next.reset();
      const std::size_t count = current.count;
      std::span<DueRecord> batch = remaining.first(count);

      // The batch travels on a thread of its own while this one lays out the next, for the same
      // pace; the records of batches answered before are removed in the background meanwhile.
      std::chrono::nanoseconds elapsed{0};
      auto sending = std::async(std::launch::async, [&, body = std::move(current.body)]() mutable {
        auto started = time_.steady.now();
        BatchOutcome o = send_event_batch(client, url, batch, std::move(body), time_.clock);
        elapsed = time_.steady.now() - started;
        return o;
      });
      std::span<const DueRecord> after = remaining.subspan(count);
      if (!after.empty() && after.front().event_len <= kMaxEventBytes) {
        try {
          next = lay_out(after, n);
        } catch (const std::exception&) {
          // Laid out again in its turn, where a failure ends the pass.
        }
      }
      BatchOutcome outcome = sending.get();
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
      // Answered: what the batch's records held is not needed again, and the next sweep is
      // being read meanwhile.
      for (DueRecord& d : batch) d.record.event = CodingAgentEventV1{};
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
  std::vector<Unread> unread_;  // in the order found; a later read takes a record out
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
