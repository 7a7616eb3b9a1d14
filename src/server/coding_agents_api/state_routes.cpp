/*
 * Serves the consent, state and retry routes. The posts first pass the Origin guard; work that
 * touches files then moves to the blocking pool, where a throw becomes a 500. Starting records
 * consent before it asks for a run, and the JSON routes that succeed answer with the same state
 * document. That document joins the consent file, the remembered sign-in, the latest run and a
 * briefly cached count of the queue, each read separately, so it isn't a single snapshot.
 */
#include "server/coding_agents_api/state_routes.hpp"

#include <map>

#include "base/error.hpp"
#include "base/json.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "server/blocking_pool.hpp"
#include "server/coding_agents_api/consent.hpp"
#include "server/coding_agents_api/setup_run.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

namespace ca = coding_agents;

namespace {

constexpr std::string_view kNotSetUp = "Coding agents aren't set up by this app.";
constexpr std::string_view kSignInFirst = "Sign in to a Torvel server in this window first.";
constexpr std::chrono::seconds kBacklogCacheFor{5};

// The state changes while a run goes on, so "no-store" keeps the browser from answering a later
// request with an old copy.
Response json_no_store(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

std::uint32_t u32(std::uint64_t n) { return ca::saturate_u32(n); }

// Keys are written in alphabetical order at each level, as in the other writers here; a new key
// belongs in its sorted place.
void write_agent(base::JsonWriter& w, const ca::AgentProgress& agent) {
  const auto& im = agent.import;
  w.begin_object();
  w.key("connected").value(agent.connected);
  w.key("detected").value(agent.detected);
  w.key("id").value(ca::agent_id(agent.kind));
  w.key("import").begin_object();
  w.key("done").value(u32(im.done));
  w.key("error");
  im.error ? w.value(*im.error) : w.null();
  w.key("failed").value(u32(im.failed));
  w.key("pending").value(u32(im.pending));
  w.key("rejected").value(u32(im.rejected));
  w.key("rejected_reasons").begin_array();
  for (const auto& r : im.rejected_reasons) w.begin_object().key("count").value(u32(r.count)).key("reason").value(r.reason).end_object();
  w.end_array();
  w.key("sessions").value(u32(im.sessions));
  w.key("status").value(ca::agent_run_status_text(im.status));
  w.key("total").value(u32(im.total));
  w.key("turns").value(u32(im.turns));
  w.end_object();
  w.key("name").value(ca::agent_display_name(agent.kind));
  w.end_object();
}

void write_run(base::JsonWriter& w, const ca::SetupRun& run) {
  const auto* failed = std::get_if<ca::SetupFailed>(&run.status);
  // Stands in for a run that has no progress yet, so the document has the same keys from the
  // start.
  const ca::SetupProgress empty;
  const ca::SetupProgress& p = run.progress ? *run.progress : empty;
  w.begin_object();
  w.key("agents").begin_array();
  for (const auto& a : p.agents) write_agent(w, a);
  w.end_array();
  w.key("delivered").value(p.delivered_events);
  w.key("error");
  // The run's own failure comes before an error noted in its progress. The phase follows the same
  // rule: a run with status `SetupFailed` reports "failed" whatever phase its progress had
  // reached.
  if (failed)
    w.value(failed->error);
  else if (p.error)
    w.value(*p.error);
  else
    w.null();
  w.key("phase").value(failed ? std::string_view("failed") : ca::setup_phase_text(p.phase));
  w.key("started_at").value(base::format_rfc3339_z(run.started_at));
  w.key("updated_at").value(base::format_rfc3339_z(run.updated_at));
  w.key("windows").begin_array();
  for (const auto& win : p.windows)
    w.begin_object()
        .key("label").value(win.label)
        .key("sessions").value(u32(win.sessions))
        .key("status").value(ca::window_status_text(win.status))
        .key("turns").value(u32(win.turns))
        .end_object();
  w.end_array();
  w.key("windows_read").value(p.windows_captured);
  w.end_object();
}

// The queue summary, counted at most every 5 s; a failing count falls back to the last one.
ca::QueueSummary backlog_summary(const ServerState& state, CodingAgentsState& agents) {
  // Taken before the count, so the time spent counting is part of the entry's age.
  const auto now = agents.clock->now();
  std::optional<CodingAgentsState::BacklogCache> cached;
  {
    // The lock covers just the copy, not the count, so a slow count doesn't block other requests.
    // Two requests that both find an old entry may both count.
    std::lock_guard lock(agents.summary_mutex);
    cached = agents.cached_summary;
  }
  // An entry 4 s old is returned as it is; one exactly 5 s old is counted again.
  if (cached && now - cached->taken_at < kBacklogCacheFor) return cached->summary;
  ca::QueueSummary summary;
  try {
    summary = ca::summarize_queue(ca::coding_agents_state_dir());
  } catch (const std::exception& e) {
    if (state.problems)
      record_problem(*state.problems, "Coding agents: counting the queued turns: " + base::format_exception(e));
    if (cached) summary = cached->summary;
  }
  std::lock_guard lock(agents.summary_mutex);
  // The result of a failed count is stored with the new time too, so a queue that can't be read is
  // tried and recorded again only once this entry expires, not on each request. With no earlier
  // summary, a default one is stored.
  agents.cached_summary = CodingAgentsState::BacklogCache{now, summary};
  return summary;
}

void reply_with_state(const ServerState& state, unsigned status, const Reply& reply) {
  auto body = coding_agents_state_body(state);
  if (!body) return reply(text_response(404, std::string(kNotSetUp)));
  reply(json_no_store(status, std::move(*body)));
}

// Runs `work` on the blocking pool; a throw becomes a 500 with its text.
void on_blocking_pool(Reply reply, std::function<void(const Reply&)> work) {
  // `work` gets the same `reply` that the catch uses, so it must not throw once it has replied, or
  // the request would be answered twice.
  run_blocking([reply = std::move(reply), work = std::move(work)] {
    try {
      work(reply);
    } catch (const std::exception& e) {
      reply(text_response(500, base::format_exception(e)));
    }
  });
}

// The Origin guard of the posts: true when the request may go on; otherwise answered 403.
bool same_origin(const ServerState& state, const Request& request, const Reply& reply) {
  if (is_same_origin(state, request.headers)) return true;
  reply(foreign_origin_response());
  return false;
}

// Returns the error text, or nothing on success, so that each caller can choose its own answer to
// a failed write.
std::optional<std::string> record_consent(ca::ConsentDecision decision) {
  try {
    write_consent_file(decision);
    return std::nullopt;
  } catch (const std::exception& e) {
    return base::format_exception(e);
  }
}

void coding_agents_form(const ServerState& state, Request&& request, Reply reply) {
  if (!same_origin(state, request, reply)) return;
  on_blocking_pool(std::move(reply), [state](const Reply& reply) {
    // The outcome isn't used: the browser goes back to the page either way, and the page's state
    // shows what happened. The 303 makes it fetch that page with a GET, so a reload doesn't post
    // the form again.
    start_setup_with_consent(state);
    reply(redirect(303, "/__torvel/coding-agents"));
  });
}

void coding_agents_retry_form(const ServerState& state, Request&& request, Reply reply) {
  if (!same_origin(state, request, reply)) return;
  // Stays on the calling thread, because the run or delivery it asks for has a thread of its own.
  request_setup_retry(state);
  reply(redirect(303, "/__torvel/coding-agents"));
}

void coding_agents_state(const ServerState& state, Request&&, Reply reply) {
  on_blocking_pool(std::move(reply), [state](const Reply& reply) { reply_with_state(state, 200, reply); });
}

void coding_agents_start(const ServerState& state, Request&& request, Reply reply) {
  if (!same_origin(state, request, reply)) return;
  on_blocking_pool(std::move(reply), [state](const Reply& reply) {
    const SetupStartOutcome outcome = start_setup_with_consent(state);
    // Each kind returns its own reply. A started run is answered with 202, since it goes on after
    // the reply.
    switch (outcome.kind) {
      case SetupStartOutcome::kNotSetUp: return reply(text_response(404, std::string(kNotSetUp)));
      case SetupStartOutcome::kNotSignedIn: return reply(text_response(409, std::string(kSignInFirst)));
      case SetupStartOutcome::kFailed: return reply(text_response(500, outcome.error));
      case SetupStartOutcome::kStarted: return reply_with_state(state, 202, reply);
    }
  });
}

void coding_agents_decline(const ServerState& state, Request&& request, Reply reply) {
  if (!same_origin(state, request, reply)) return;
  on_blocking_pool(std::move(reply), [state](const Reply& reply) {
    // Only the decision is written; a run already in progress isn't stopped here.
    if (auto error = record_consent(ca::ConsentDecision::Declined)) return reply(text_response(500, *error));
    reply_with_state(state, 200, reply);
  });
}

void coding_agents_retry(const ServerState& state, Request&& request, Reply reply) {
  if (!same_origin(state, request, reply)) return;
  // False covers both a missing sign-in and missing coding-agents state, so both get 409 here,
  // where the start route tells them apart. Only building the document needs the pool.
  if (!request_setup_retry(state)) return reply(text_response(409, std::string(kSignInFirst)));
  on_blocking_pool(std::move(reply), [state](const Reply& reply) { reply_with_state(state, 202, reply); });
}

}  // namespace

SetupStartOutcome start_setup_with_consent(const ServerState& state) {
  const auto agents = state.coding_agents;
  if (!agents) return {SetupStartOutcome::kNotSetUp, {}};
  // Checked before consent is written, so a start without a sign-in leaves the consent file as it
  // was.
  if (!agents->signin()) return {SetupStartOutcome::kNotSignedIn, {}};
  if (auto error = record_consent(ca::ConsentDecision::Granted)) return {SetupStartOutcome::kFailed, *error};
  // The sign-in can be forgotten between the check above and this call. Consent then stays
  // granted, and the hand-off of the next new sign-in asks for the run.
  if (!start_setup_run(state, *agents)) return {SetupStartOutcome::kNotSignedIn, {}};
  return {SetupStartOutcome::kStarted, {}};
}

bool request_setup_retry(const ServerState& state) {
  const auto agents = state.coding_agents;
  if (!agents || !agents->signin()) return false;
  bool failed = false;
  {
    // Only the flag leaves this block, so the run's mutex isn't held while a new run is started.
    std::lock_guard lock(agents->setup_run.mutex);
    if (const auto& run = agents->setup_run.run) {
      // A run can fail as a whole, through its status, or end in the Failed phase of its progress.
      // Both lead to a new run; with no run, or one that hasn't failed, the queued turns are
      // delivered instead.
      failed = std::holds_alternative<ca::SetupFailed>(run->status) ||
               (run->progress && run->progress->phase == ca::SetupPhase::Failed);
    }
  }
  if (failed) return start_setup_run(state, *agents);
  deliver_queued_turns_task(state, true);
  return true;
}

std::optional<std::string> coding_agents_state_body(const ServerState& state) {
  const auto agents = state.coding_agents;
  if (!agents) return std::nullopt;
  const ca::ConsentDecision consent = ca::read_consent();
  const bool signed_in = agents->signin().has_value();
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  // The run is written to a string of its own so that its lock can be released before the queue is
  // counted, which may read the disk. The finished text is inserted unchanged under "run" below.
  std::string run_json;
  {
    base::JsonWriter rw(run_json);
    std::lock_guard lock(agents->setup_run.mutex);
    if (agents->setup_run.run)
      write_run(rw, *agents->setup_run.run);
    else
      rw.null();
  }
  const ca::QueueSummary summary = backlog_summary(state, *agents);
  // Summed over the agents before being narrowed: 3 queued turns for one and 2 for another give a
  // "pending" of 5.
  std::uint64_t pending = 0, rejected = 0;
  for (const auto& [id, counts] : summary.agents) {
    pending += counts.queued;
    rejected += counts.rejected;
  }
  w.key("backlog").begin_object();
  w.key("next_attempt_at");
  summary.next_attempt_at ? w.value(base::format_rfc3339_z(*summary.next_attempt_at)) : w.null();
  w.key("pending").value(u32(pending));
  w.key("rejected").value(u32(rejected));
  // `deliveries` is a count of tasks, so several at once still read as true.
  w.key("sending").value(agents->deliveries.load() != 0);
  w.end_object();
  w.key("consent").value(ca::consent_decision_text(consent));
  w.key("desktop").value(true);
  w.key("run").raw(run_json);
  w.key("signed_in").value(signed_in);
  w.end_object();
  return out;
}

const Handler* coding_agents_route(std::string_view name) {
  // Built on the first call and kept until the process ends, so the returned pointers stay valid.
  // The keys are views of string literals, which live as long.
  static const std::map<std::string_view, Handler> routes = {
      {"coding_agents_form", coding_agents_form},
      {"coding_agents_retry_form", coding_agents_retry_form},
      {"coding_agents_state", coding_agents_state},
      {"coding_agents_start", coding_agents_start},
      {"coding_agents_decline", coding_agents_decline},
      {"coding_agents_retry", coding_agents_retry},
  };
  auto it = routes.find(name);
  return it == routes.end() ? nullptr : &it->second;
}

}  // namespace torvel::server
