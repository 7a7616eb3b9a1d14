// Queue records and the small state files from arbitrary bytes: never a crash or a sanitizer
// report; a record that reads whole also reads through the header view with the same agent, and
// writes back to a text that reads as the same record. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/capture/server_link.hpp"

using namespace torvel;
using namespace torvel::coding_agents;

namespace {

void queue_record(std::string_view text) {
  QueueRecord r;
  try {
    r = parse_queue_record(text);
  } catch (const base::Error&) {
    return;
  }
  const auto header = parse_record_header(text);
  if (!header || header->agent_id != r.event.source.agent_id) std::abort();
  (void)validate_event(sanitize_event(r.event));
  const std::string written = serialize_queue_record(r);
  if (!(parse_queue_record(written) == r)) std::abort();
}

template <class F>
void must_not_crash(F&& f) {
  try {
    f();
  } catch (const base::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      queue_record(text);
      break;
    case 1:
      must_not_crash([&] { (void)read_integration_state(text); });
      break;
    case 2:
      must_not_crash([&] { (void)parse_servers_file(text); });
      must_not_crash([&] { (void)read_consent_file(text); });
      break;
    default:
      (void)token_expired(text);
      (void)token_subject(text);
      break;
  }
  return 0;
}
