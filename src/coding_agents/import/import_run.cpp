/*
 * Carries past sessions from listing to delivery. The sessions of the connected agents are pooled
 * in one vector and grouped by recency as indexes into it. Importing one adds its event ids and
 * record to its group and its counts to its agent's tally. PassTracker sets the requests sent to
 * the upload worker against the results that come back, and the final wait reads it to decide
 * whether another pass can still help. Nothing here locks the work, the tallies or the tracker, so
 * one thread must own them.
 */
#include "coding_agents/import/import_run.hpp"

#include "base/error.hpp"
#include "coding_agents/import/recency.hpp"

namespace torvel::coding_agents {

std::vector<AgentKind> connected_agent_kinds(const IntegrationState& state) {
  std::vector<AgentKind> out;
  for (AgentKind kind : kAllAgents) {
    if (state.agents.contains(std::string(agent_id(kind)))) out.push_back(kind);
  }
  return out;
}

PooledSessions list_connected_sessions(const std::vector<AgentKind>& kinds, const SessionLister& lister) {
  PooledSessions pooled;
  for (AgentKind kind : kinds) {
    AgentImportTally tally;
    tally.kind = kind;
    try {
      std::vector<ListedSession> found = lister(kind);
      tally.total = found.size();
      for (auto& session : found) pooled.sessions.push_back(std::move(session));
    } catch (const std::exception& e) {
      tally.error = base::format_exception(e);
    }
    // An agent with nothing to process gets no call of process_session, which is where done is
    // otherwise set, so it must be marked here.
    tally.done = tally.error || tally.total == 0;
    pooled.tallies.push_back(std::move(tally));
  }
  return pooled;
}

std::vector<std::vector<std::size_t>> make_import_groups(ImportWork& work, const std::vector<ListedSession>& sessions,
                                                         base::Timestamp now, std::int64_t utc_offset_seconds) {
  std::vector<RecencyEntry> entries;
  entries.reserve(sessions.size());
  for (const auto& s : sessions) entries.push_back({s.kind, s.modified});
  std::vector<std::vector<std::size_t>> members;
  for (auto& group : group_sessions_by_recency(entries, now, utc_offset_seconds)) {
    GroupImport entry;
    entry.label = std::move(group.label);
    entry.sessions = group.sessions.size();
    // The group entry and its member list are appended together: with `work.groups` empty at the
    // start, members[i] holds the sessions of work.groups[i].
    work.groups.push_back(std::move(entry));
    members.push_back(std::move(group.sessions));
  }
  return members;
}

void process_session(ImportWork& work, GroupImport& group, AgentImportTally& tally, ListedSession& session) {
  ImportedSessionRecord record{session.key, session.kind, session.modified};
  if (already_imported(work.imported.sessions, agent_id(session.kind), session.key, session.modified)) {
    group.records.push_back(std::move(record));
  } else {
    SessionImport result;
    try {
      if (session.import) result = session.import();
    } catch (const std::exception& e) {
      result.failure = base::format_exception(e);
    }
    // Ids are counted before the failure is looked at. A session that queued 3 turns and then
    // failed adds 3 to both turn counts and its ids hold the group back until they leave the
    // queue, but it gets no record and so is tried again by a later import.
    const std::vector<std::string>& ids = result.queued;
    tally.turns += ids.size();
    group.turns += ids.size();
    if (!ids.empty()) tally.sessions += 1;
    group.event_ids.insert(ids.begin(), ids.end());
    if (result.failure) {
      tally.failed += 1;
      if (!tally.first_failure) tally.first_failure = std::move(result.failure);
    } else {
      group.records.push_back(std::move(record));
    }
  }
  session.import = nullptr;  // releases what the reader held
  group.processed += 1;
  tally.processed += 1;
  tally.done = tally.processed >= tally.total;
}

void PassTracker::request(SyncWorker& worker) {
  // A request the worker did not take brings no result; counting it would keep the wait loop
  // waiting for an answer.
  if (worker.request_pass()) unanswered += 1;
}

void PassTracker::keep_delivering(SyncWorker& worker) {
  if (unanswered == 0 && !last_failed()) request(worker);
}

void PassTracker::take(PassResult result) {
  // The count is unsigned, so a result that arrives while none is counted must not lower it: 0
  // would wrap to a huge number of pending passes.
  if (unanswered > 0) unanswered -= 1;
  if (const auto* summary = std::get_if<SyncPassSummary>(&result)) {
    delivered += summary->delivered;
    // A pass that found nothing due (an earlier pass already tried its records) says nothing
    // new: a refusal of the server before it stays the newest word, or the wait would go on
    // until the refused records fall due again.
    const bool said_nothing = summary->delivered == 0 && summary->rejected == 0 && !summary->last_error;
    // Example: after a summary with a last error, one with 0 delivered, 0 rejected and no error
    // leaves `last` as it was, so last_failed() stays true and the wait ends. A pass error held as
    // text is not kept this way; the empty summary replaces it.
    if (said_nothing && last_failed() && std::holds_alternative<SyncPassSummary>(*last)) return;
  }
  last = std::move(result);
}

std::size_t PassTracker::take_ready(SyncWorker& worker) {
  std::size_t n = 0;
  for (;;) {
    auto got = worker.pass_results().try_recv();
    if (got.status == base::RecvStatus::kClosed) {
      unanswered = 0;
      return n;
    }
    if (got.status != base::RecvStatus::kItem) return n;
    take(std::move(*got.item));
    ++n;
  }
}

// False means either that the time ran out or that the worker ended; callers tell the two apart by
// `unanswered`, which is 0 in the second case.
bool PassTracker::take_until(SyncWorker& worker, std::chrono::steady_clock::time_point deadline) {
  auto got = worker.pass_results().recv_until(deadline);
  if (got.status == base::RecvStatus::kClosed) {
    unanswered = 0;
    return false;
  }
  if (got.status != base::RecvStatus::kItem) return false;
  take(std::move(*got.item));
  return true;
}

bool PassTracker::last_failed() const {
  if (!last) return false;
  if (std::holds_alternative<std::string>(*last)) return true;
  return std::get<SyncPassSummary>(*last).last_error.has_value();
}

bool PassTracker::last_moved_nothing() const {
  // Before the first result this is false, as is last_failed(), so neither stops the wait from
  // asking for a first pass.
  const auto* summary = last ? std::get_if<SyncPassSummary>(&*last) : nullptr;
  return summary && summary->delivered == 0 && summary->rejected == 0;
}

std::uint64_t queued_records(const QueueSummary& summary) {
  std::uint64_t n = 0;
  for (const auto& [agent, counts] : summary.agents) n += counts.queued;
  return n;
}

// Another pass is requested only after one that moved something, or when there is no result yet,
// so the loop cannot spin on records that will not go. With 5 queued, a pass that delivers 3 leads
// to another if records are due; if that one moves nothing, the wait returns with 2 left and
// `on_empty` is not called. Groups must be Captured beforehand, or their sessions are not
// recorded.
void wait_for_setup_delivery(ImportWork& work, SyncWorker& worker, PassTracker& passes,
                             const std::function<void()>& on_sending, const std::function<void()>& on_empty) {
  constexpr auto kWake = std::chrono::seconds(1);
  for (;;) {
    while (passes.unanswered > 0) {
      if (passes.take_until(worker, std::chrono::steady_clock::now() + kWake)) save_imported_sessions(work);
      on_sending();
    }
    // Needed although the loop above saves too: the loop may not have run at all, or may have
    // ended because the worker closed, and the checks below need a fresh summary.
    save_imported_sessions(work);
    if (queued_records(work.summary) == 0) {
      on_empty();
      return;
    }
    on_sending();
    if (passes.last_failed() || passes.last_moved_nothing() || work.summary.due == 0) return;
    passes.request(worker);
    if (passes.unanswered == 0) return;  // the worker has ended: no pass can come
  }
}

}  // namespace torvel::coding_agents
