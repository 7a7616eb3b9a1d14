#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/modes/modes.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/import/import_run.hpp"
#include "coding_agents/import/recency.hpp"
#include "coding_agents/import/session_listing.hpp"

namespace torvel::app::modes {
namespace {

namespace ca = coding_agents;

constexpr auto kPollInterval = std::chrono::seconds(1);

std::uint64_t waiting_to_send(const ca::QueueSummary& summary) {
  std::uint64_t n = 0;
  for (const auto& [agent, counts] : summary.agents) n += counts.queued;
  return n;
}

// One console line, rewritten in place: no line break.
void print_import_progress(const std::vector<ca::AgentImportTally>& tallies, const ca::ImportWork& work) {
  std::uint64_t read = 0, total = 0, turns = 0;
  for (const auto& t : tallies) {
    read += t.processed;
    total += t.total;
    turns += t.turns;
  }
  const std::string line = fmt::format("\r{} of {} session(s) read, {} turn(s) queued, {} waiting to send", read,
                                       total, turns, waiting_to_send(work.summary));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Below the progress line, one line for each agent whose sessions could not be listed (its store
// could not be read) or some of whose sessions could not be queued: the user must not take that
// for nothing left to import. True when there was one.
bool print_import_failures(const std::vector<ca::AgentImportTally>& tallies) {
  std::string lines;
  for (const auto& t : tallies) {
    const std::string_view name = ca::agent_display_name(t.kind);
    if (t.error) {
      lines += fmt::format("\n{}: past sessions weren’t imported: {}", name, *t.error);
    } else if (t.failed > 0) {
      lines += fmt::format("\n{}: {} session(s) weren’t imported: {}", name, t.failed, t.first_failure.value_or(""));
    }
  }
  if (lines.empty()) return false;
  lines += '\n';
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
  return true;
}

bool last_summary_has_error(const ca::PassTracker& passes) {
  const auto* summary = passes.last ? std::get_if<ca::SyncPassSummary>(&*passes.last) : nullptr;
  return summary && summary->last_error;
}

bool last_moved_something_or_none(const ca::PassTracker& passes) {
  if (!passes.last) return true;
  const auto* summary = std::get_if<ca::SyncPassSummary>(&*passes.last);
  return summary && summary->delivered + summary->rejected > 0;
}

// Waits until nothing waits in the queue, or a pass reports a last error (the turns then stay
// queued and their groups unrecorded).
void wait_for_delivery(ca::ImportWork& work, ca::SyncWorker& worker, ca::PassTracker& passes,
                       const std::vector<ca::AgentImportTally>& tallies) {
  for (;;) {
    if (passes.unanswered > 0) {
      if (passes.take_until(worker, std::chrono::steady_clock::now() + kPollInterval)) {
        ca::save_imported_sessions(work);
      }
      print_import_progress(tallies, work);
      continue;
    }
    ca::save_imported_sessions(work);
    if (waiting_to_send(work.summary) == 0 || last_summary_has_error(passes)) return;
    if (work.summary.due > 0 && last_moved_something_or_none(passes)) {
      passes.request(worker);
      continue;
    }
    std::this_thread::sleep_for(kPollInterval);
    const auto next = work.summary.next_attempt_at;
    if (work.summary.due > 0 || (next && *next <= base::system_clock().now())) passes.request(worker);
    if (passes.unanswered == 0) print_import_progress(tallies, work);
  }
}

// Past this much resident memory, what the heaps hold freed is given back after each session.
constexpr long kTrimAboveBytes = 60L << 20;

// The heaps keep what several threads freed (a session's turns, a sweep's records) for reuse,
// and four arenas hold four times that: returned when the import holds more than it needs.
void give_back_freed_memory() {
#ifdef __GLIBC__
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  if (resident * ::sysconf(_SC_PAGESIZE) > kTrimAboveBytes) ::malloc_trim(0);
#endif
}

// A Claude Code session on its way through the import: read on a helper thread while the one
// before it is captured, captured on this thread, then committed on a helper while the next one
// is captured. What the import shows and records stays as if each were imported in its turn:
// a session counts as queued only once its commit is done, errors surface when the session is
// processed, and a session `imported.json` holds unchanged is never read.
class SessionPipeline {
 public:
  explicit SessionPipeline(std::size_t sessions) : reads_(sessions) {}

  // Starts reading `next` on a helper thread.
  void read_ahead(const ca::ImportWork& work, std::size_t index, const ca::ListedSession& next) {
    if (!pipelined(work, next)) return;
    try {
      reads_[index] = std::async(std::launch::async, next.read_ahead);
    } catch (const std::system_error&) {
      // no thread to be had: the session is read in its turn
    }
  }

  // Captures `session` on this thread and starts its commit on a helper; its `import` then
  // waits for the commit.
  void capture(const ca::ImportWork& work, std::size_t index, ca::ListedSession& session) {
    if (!pipelined(work, session)) return;
    ca::SessionCommit commit;
    try {
      ca::SessionCapture capture = reads_[index].valid() ? reads_[index].get() : session.read_ahead();
      commit = capture();
    } catch (...) {
      session.import = [failure = std::current_exception()]() -> ca::SessionImport {
        std::rethrow_exception(failure);
      };
      return;
    }
    session.read_ahead = nullptr;
    try {
      auto done = std::make_shared<std::future<ca::SessionImport>>(std::async(std::launch::async, [commit] {
        ca::SessionImport result = commit();
        give_back_freed_memory();
        return result;
      }));
      session.import = [done] { return done->get(); };
    } catch (const std::system_error&) {
      session.import = std::move(commit);  // no thread to be had: committed in its turn
    }
  }

 private:
  static bool pipelined(const ca::ImportWork& work, const ca::ListedSession& session) {
    return session.read_ahead &&
           !ca::already_imported(work.imported.sessions, ca::agent_id(session.kind), session.key, session.modified);
  }

  std::vector<std::future<ca::SessionCapture>> reads_;
};

constexpr rlim_t kWantedFiles = 16384;

}  // namespace

int import_mode(const ca::SessionLister& lister) {
#ifdef __GLIBC__
  // Sessions are read, queued and sent on several threads: a heap arena per thread would keep a
  // session's worth of freed memory each. With two, the threads spent a fifth of the import's
  // CPU waiting for each other's allocations; four cost about 15 MB more at the peak.
  ::mallopt(M_ARENA_MAX, 4);
  // A session's text, a batch's body and a sweep's lists are megabytes each: mapped on their own
  // and given back when freed. Left to itself, glibc raises this threshold (and the heaps' trim
  // threshold with it) once such a block is freed, and the heaps then kept them: on a loaded
  // machine the peak went from 76 MB to 85.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  // A session's records are held open until its commit names them, two sessions at a time, and
  // a batch takes at most a quarter of the descriptor limit: 1024, common as the soft limit,
  // would leave a long session's records to temp files named in the queue's folder.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kWantedFiles && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(kWantedFiles, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    const ca::IntegrationState integration = ca::load_integration_state();
    ca::PooledSessions pooled = ca::list_connected_sessions(ca::connected_agent_kinds(integration), lister);

    ca::ImportWork work{ca::coding_agents_state_dir(), ca::read_imported_sessions(), {}, {}};
    ca::SyncWorker worker = ca::spawn_sync_worker(false);
    ca::PassTracker passes;
    const auto members =
        ca::make_import_groups(work, pooled.sessions, base::system_clock().now(), ca::local_utc_offset_seconds());

    ca::save_imported_sessions(work);
    print_import_progress(pooled.tallies, work);
    std::vector<std::size_t> order;  // every session, in the order they are processed
    for (const auto& m : members) order.insert(order.end(), m.begin(), m.end());
    std::size_t position = 0;
    SessionPipeline pipeline(pooled.sessions.size());
    for (std::size_t g = 0; g < work.groups.size(); ++g) {
      ca::GroupImport& group = work.groups[g];
      group.state = ca::GroupState::Importing;
      print_import_progress(pooled.tallies, work);
      // Each session is processed once the next one is captured, so that its commit overlaps
      // that capture.
      std::optional<std::size_t> behind;
      const auto process = [&](std::size_t index) {
        ca::ListedSession& session = pooled.sessions[index];
        const std::uint64_t turns_before = group.turns;
        ca::process_session(work, group, ca::connected_agent_state(pooled.tallies, session.kind), session);
        if (passes.take_ready(worker) > 0) ca::save_imported_sessions(work);
        // Delivery overlaps reading: a group is still recorded only once it is captured whole and
        // none of its turns is left in the queue.
        if (group.turns > turns_before) passes.keep_delivering(worker);
        print_import_progress(pooled.tallies, work);
      };
      for (std::size_t index : members[g]) {
        if (++position < order.size()) pipeline.read_ahead(work, order[position], pooled.sessions[order[position]]);
        pipeline.capture(work, index, pooled.sessions[index]);
        if (behind) process(*behind);
        behind = index;
      }
      if (behind) process(*behind);
      group.state = ca::GroupState::Captured;
      passes.request(worker);
      ca::save_imported_sessions(work);
      print_import_progress(pooled.tallies, work);
    }
    wait_for_delivery(work, worker, passes, pooled.tallies);
    print_import_progress(pooled.tallies, work);
    // What could be read is imported; what could not waits for a later run.
    return print_import_failures(pooled.tallies) ? 1 : 0;
  } catch (const std::exception& e) {
    return fail(e);
  }
}

int import_mode() { return import_mode(coding_agents::list_sessions_for_import); }

}  // namespace torvel::app::modes
