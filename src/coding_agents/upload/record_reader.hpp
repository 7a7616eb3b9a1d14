#pragma once
// The upload pass reads every due record whole. The general reader builds a value tree of the
// whole text first and took most of a pass's time; this one reads the record straight from a
// simdjson document and leaves anything it is not sure of to the general reader.

#include <optional>
#include <string_view>

#include "coding_agents/queue/queue_record.hpp"

namespace torvel::coding_agents {

// The same record as `parse_queue_record`, and the same errors: a text this reader does not take
// as it is (an error of any kind, the array form, a number it cannot place exactly) goes through
// `parse_queue_record`, which gives the result or the error.
QueueRecord read_queue_record(std::string_view text);
// This reader alone: nothing when the text is left to `parse_queue_record`.
std::optional<QueueRecord> try_read_queue_record(std::string_view text);

}  // namespace torvel::coding_agents
