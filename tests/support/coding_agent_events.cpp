/*
 * Builds fixed sample values whose times are offsets from one base instant, so that repeated runs
 * see the same data. The small builders feed the larger ones: `ts` and `llm_call` fill turns and
 * events, and an event goes into a queue record. `install_agent` differs in that it changes the
 * stored integration state.
 */
#include "coding_agent_events.hpp"

#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::test {

using namespace coding_agents;

base::Timestamp ts(std::int64_t seconds, std::uint32_t nanos) {
  return base::Timestamp{1740816900 + seconds, nanos};  // 2025-03-01T08:15:00Z
}

CodingAgentLlmCall llm_call(std::string id, base::Timestamp start, base::Timestamp end) {
  CodingAgentLlmCall c;
  c.id = std::move(id);
  c.provider = "anthropic";
  c.model = "claude-sonnet-4";
  c.input_tokens = 10;
  c.output_tokens = 20;
  c.started_at = start;
  c.ended_at = end;
  return c;
}

CodingAgentEventV1 valid_event(std::string_view session, std::string_view turn) {
  CodingAgentEventV1 e;
  e.event_id = stable_event_id("claude", session, turn);
  e.captured_at = ts(2);
  e.source = {"claude", "Claude Code"};
  // Computed without the turn, so events for two turns of one session are given the same session
  // arguments.
  e.session.id = stable_session_id("claude", session);
  e.session.source_id = std::string(session);
  e.turn.id = std::string(turn);
  e.turn.prompt = "hello";
  e.turn.response = "hi";
  e.turn.started_at = ts();
  e.turn.ended_at = ts(2);
  // The default call runs from ts() to ts(1), inside the turn, which ends at ts(2).
  e.turn.llm_calls.push_back(llm_call("m1"));
  e.capture_policy = CapturePolicy::Content;
  return e;
}

CapturedTurn completed_turn(std::string id, std::int64_t at) {
  CapturedTurn t;
  t.id = std::move(id);
  // Reads `t.id`, since `id` has been moved from.
  t.prompt = "prompt of " + t.id;
  t.response = "response of " + t.id;
  t.started_at = ts(at);
  t.ended_at = ts(at + 1);
  t.llm_calls.push_back(llm_call("call-" + t.id, ts(at), ts(at + 1)));
  return t;
}

QueueDestination destination(std::string_view name, std::string_view url) {
  return {std::string(name), std::string(url), *base::Uuid::parse("00000000-0000-0000-0000-000000000001")};
}

QueueRecord queue_record(CodingAgentEventV1 event) {
  QueueRecord r;
  r.destination = destination();
  r.created_at = r.updated_at = ts(10);
  r.event = std::move(event);
  return r;
}

void install_agent(AgentKind kind, bool capture_content, bool bound) {
  // Starts from the stored state, so that installing a second agent keeps the first.
  IntegrationState state = load_integration_state();
  AgentState a;
  a.agent_name = std::string(agent_display_name(kind)) + " on test";
  a.capture_content = capture_content;
  a.hook_version = 3;
  if (bound) {
    // The same default destination that `queue_record` uses, so such records match the binding in
    // name, URL and principal.
    const auto d = destination();
    a.binding = InstallationBinding{d.cluster_name, d.cluster_url, d.principal_id};
  }
  insert_agent_state(state.agents, std::string(agent_id(kind)), a);
  write_integration_state(state);
}

}  // namespace torvel::test
