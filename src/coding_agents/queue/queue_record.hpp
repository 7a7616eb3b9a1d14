#pragma once
// One queued event on disk (`queue/{dir}/{event_id}.json`) and the destination it is bound to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/uuid.hpp"
#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents {

// The server and account a record is delivered to (copied from the installation's binding).
struct QueueDestination {
  std::string cluster_name;
  std::string cluster_url;
  base::Uuid principal_id;
  bool operator==(const QueueDestination&) const = default;
};

enum class DeliveryState : std::uint8_t { Pending = 0, Deferred = 1, Rejected = 2 };

std::string_view delivery_state_text(DeliveryState v);  // "pending", "deferred", "rejected"

struct QueueRecord {
  QueueDestination destination;
  DeliveryState delivery_state = DeliveryState::Pending;
  std::optional<std::string> last_error;
  Timestamp created_at;
  Timestamp updated_at;
  std::uint32_t attempts = 0;
  std::optional<Timestamp> next_attempt_at;
  CodingAgentEventV1 event;
  bool operator==(const QueueRecord&) const = default;
};

QueueDestination read_json(base::JsonView v, std::type_identity<QueueDestination>);
QueueRecord read_json(base::JsonView v, std::type_identity<QueueRecord>);

}  // namespace torvel::coding_agents
