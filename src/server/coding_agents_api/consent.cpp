/*
 * Saves the decision as one small JSON object in the coding-agents state folder, creating that
 * folder first.
 */
#include "server/coding_agents_api/consent.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::server {

void write_consent_file(coding_agents::ConsentDecision decision) {
  const auto dir = coding_agents::coding_agents_state_dir();
  base::make_directories(dir, 0700);
  const auto path = dir / "consent.json";
  // The decision text is inserted without escaping, so it must contain no quotes, backslashes or
  // control characters.
  const std::string text = "{\"decision\":\"" + std::string(coding_agents::consent_decision_text(decision)) + "\"}";
  try {
    base::AtomicWriter writer(base::owner_only_write_options("consent.json"));
    writer.write(path, text);
  } catch (const std::exception& e) {
    throw base::Error::from_exception(e).wrap("failed to save " + path.string());
  }
}

}  // namespace torvel::server
