#pragma once
// OpenCode records read straight from parsed JSON into messages and parts, without building the
// generic values the report's reader holds. Only records whose members all have the kinds that
// reader takes are read; anything else gives nothing (NotPlain), and the report's reader decides,
// with its own results and errors. Each object is walked once for all the members it gives.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "coding_agents/agents/opencode/opencode_records.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::opencode::plain {

// A record the fast reading leaves to the report's reader.
struct NotPlain {};

// `data` must be an object.
simdjson::dom::element object_of(std::optional<simdjson::dom::element> data);

// A part. A stored part (`row_message_id` given) belongs to its row's message and names none
// itself; a reported part names its message as `messageID`. Without `keep_state` a tool part's
// state is left out.
Part part(simdjson::dom::element data, std::optional<std::string_view> row_message_id, bool keep_state = true);

// A message header. A stored one takes its row's id; a reported one holds `id`.
MessageInfo info(simdjson::dom::element data, std::optional<std::string> row_id);

// The messages stably ordered by creation time, undated first (as the report's reader orders
// them); the same vector when they already are.
std::vector<Message> in_creation_order(std::vector<Message> messages);

// A whole report: the payload's fields (no generic messages) and its session messages in the
// order the report's reader puts them, a fork's copies left out.
struct Report {
  HookPayload payload;
  std::vector<Message> messages;
};
// Nothing when the report is not plain (flat messages among them). `readable_after`: bytes after
// the text that may be read, which spares a copy of it. The answers in turns `captured` names
// come without their tool states.
std::optional<Report> read_report(std::string_view text, std::size_t readable_after, const CapturedTurns& captured);

}  // namespace torvel::coding_agents::agents::opencode::plain
