#pragma once
// What the hook readers share about the payloads the agents hand to `agents report`.

#include <string_view>

#include "base/error.hpp"

namespace torvel::coding_agents::agents {

// "{agent} hook payload is not expected JSON; got: {first 200 characters}" over `cause`.
// Bytes that are not UTF-8 are shown as U+FFFD.
base::Error payload_not_expected_json(std::string_view agent, std::string_view payload, const base::Error& cause);

}  // namespace torvel::coding_agents::agents
