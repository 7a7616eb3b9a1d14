#pragma once
// Builders of valid coding-agent events, captured sessions and installed integrations for tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/events/captured_session.hpp"
#include "coding_agents/events/event.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/queue/queue_record.hpp"

namespace torvel::test {

// 2025-03-01T08:15:00Z plus `seconds`.
base::Timestamp ts(std::int64_t seconds = 0, std::uint32_t nanos = 0);

coding_agents::CodingAgentLlmCall llm_call(std::string id, base::Timestamp start = ts(), base::Timestamp end = ts(1));

// A valid content event for agent "claude", session `session`, turn `turn`, with one LLM call
// "m1" and no tool calls.
coding_agents::CodingAgentEventV1 valid_event(std::string_view session = "abc", std::string_view turn = "t1");

// A completed turn (prompt, response, one LLM call).
coding_agents::CapturedTurn completed_turn(std::string id, std::int64_t at = 0);

coding_agents::QueueDestination destination(std::string_view name = "local", std::string_view url = "http://srv/");

coding_agents::QueueRecord queue_record(coding_agents::CodingAgentEventV1 event = valid_event());

// Writes config.json of the current state directory with the agent installed and bound.
void install_agent(coding_agents::AgentKind kind, bool capture_content = true, bool bound = true);

}  // namespace torvel::test
