// Connects the coding agents named on the command line, one after the other, as an import run
// would, and prints each outcome: "ok <agent name>" or "failed <error>".

#include <cstdio>
#include <string>

#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/integration/connect.hpp"

using namespace torvel::coding_agents;

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const AgentConnectOutcome out = connect_agent_integration(parse_agent_kind(argv[i]), IntegrationState{});
    std::printf("%s %s\n", out.ok ? "ok" : "failed", out.ok ? out.agent_name.c_str() : out.error.c_str());
    if (!out.ok) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
